#include "support/file_service.h"

#include <deque>
#include <map>
#include <mutex>

namespace qxtest {

namespace {

constexpr std::string_view kFileRequest = "qx_control_req:action=send_file;keyword=";
constexpr std::string_view kProfileRequest = "qx_control_req:action=send_instrumentation_profile;";
constexpr std::string_view kProfileName = "instrProfile=";
constexpr TestCollector::Ms kSplitPause{30};

struct Served {
  std::string text;
  long long lmd = 1;
};

std::string fileHeader(const std::string& keyword, std::size_t size, long long lmd) {
  return "qx_control_rep:action=file;keyword=" + keyword + "%3Bsize%3D" + std::to_string(size) + "%3Blmd%3D" +
         std::to_string(lmd) + ";\n";
}

std::string profileHeader(const std::string& name, std::size_t size, long long lmd) {
  return "qx_control_rep:action=instrumentation_profile;instrProfile=" + name + ";size=" + std::to_string(size) +
         ";lmd=" + std::to_string(lmd) + ";\n";
}

}  // namespace

struct FileService::State {
  mutable std::mutex mutex;
  std::map<std::string, Served> files;
  std::map<std::string, Served> profiles;
  std::map<std::string, std::deque<FileFault>> faults;
  std::vector<std::string> requests;
  std::string nextCommand = "qx_control_req:action=reconnect;heartBeat;\n";

  std::optional<TestCollector::ControlAnswer> answer(const std::string& line) {
    std::lock_guard<std::mutex> hold(mutex);
    bool profile = false;
    std::string name;
    if (line.rfind(kFileRequest, 0) == 0) {
      name = line.substr(kFileRequest.size());
      if (std::size_t end = name.find(';'); end != std::string::npos) name.resize(end);
    } else if (line.rfind(kProfileRequest, 0) == 0) {
      profile = true;
      std::size_t at = line.find(kProfileName);
      name = at == std::string::npos ? "" : line.substr(at + kProfileName.size());
    } else {
      return std::nullopt;
    }
    requests.push_back(line);
    auto& table = profile ? profiles : files;
    auto it = table.find(name);
    std::optional<FileFault> fault;
    if (auto f = faults.find(name); f != faults.end() && !f->second.empty()) {
      fault = f->second.front();
      f->second.pop_front();
    }
    const std::string failure = profile ? "qx_control_rep:action=FailedInstrumentationProfile - " + name + "\n"
                                        : "qx_control_rep:action=Failed" + name + " - /collector/" + name + "\n";
    if (it == table.end() || fault == FileFault::FailureLine) return TestCollector::ControlAnswer{{failure}};
    const Served& s = it->second;
    const std::string header = profile ? profileHeader(name, s.text.size(), s.lmd) : fileHeader(name, s.text.size(), s.lmd);
    TestCollector::ControlAnswer a;
    if (!fault) {
      a.writes = {header + s.text};
      return a;
    }
    const std::size_t half = s.text.size() / 2;
    switch (*fault) {
      case FileFault::Silence: return std::nullopt;
      case FileFault::SplitWrites:
        a.writes = {header.substr(0, header.size() / 2), header.substr(header.size() / 2) + s.text.substr(0, half),
                    s.text.substr(half)};
        a.pause = kSplitPause;
        return a;
      case FileFault::ForeignFirst: {
        const std::string other = "Foreign" + std::string(s.text.size() + 3, 'x');
        a.writes = {fileHeader(name + "Extra", other.size(), 7) + other + header + s.text};
        return a;
      }
      case FileFault::ShortThenClose:
        a.writes = {header + s.text.substr(0, half)};
        a.closeAfter = true;
        return a;
      case FileFault::NextCommandBehind:
        a.writes = {header + s.text + nextCommand};
        return a;
      case FileFault::WrongSize: {
        std::string longer = profile ? header : fileHeader(name, s.text.size() + 1, s.lmd);
        a.writes = {longer + s.text};
        return a;
      }
      case FileFault::NoLineEnd:
        a.writes = {header.substr(0, header.size() - 1)};
        return a;
      case FileFault::FailureLine: break;
    }
    return a;
  }
};

FileService::FileService(TestCollector& collector) : state_(std::make_shared<State>()) {
  std::shared_ptr<State> state = state_;
  collector.setLineResponder([state](const std::string& line) { return state->answer(line); });
}

void FileService::serveFile(const std::string& keyword, std::string text, long long lmd) {
  std::lock_guard<std::mutex> hold(state_->mutex);
  state_->files[keyword] = Served{std::move(text), lmd};
}

void FileService::serveProfile(const std::string& name, std::string text) {
  std::lock_guard<std::mutex> hold(state_->mutex);
  state_->profiles[name] = Served{std::move(text), 1};
}

void FileService::addFaults(const std::string& name, std::vector<FileFault> faults) {
  std::lock_guard<std::mutex> hold(state_->mutex);
  for (FileFault f : faults) state_->faults[name].push_back(f);
}

void FileService::setNextCommand(std::string line) {
  std::lock_guard<std::mutex> hold(state_->mutex);
  state_->nextCommand = std::move(line);
}

std::vector<std::string> FileService::requests() const {
  std::lock_guard<std::mutex> hold(state_->mutex);
  return state_->requests;
}

std::size_t FileService::requestCount(const std::string& name) const {
  std::lock_guard<std::mutex> hold(state_->mutex);
  std::size_t n = 0;
  for (const std::string& r : state_->requests) {
    const bool file = r == std::string(kFileRequest) + name + ";";
    const bool profile = r.rfind(kProfileRequest, 0) == 0 && r.size() >= name.size() + kProfileName.size() &&
                         r.compare(r.size() - name.size() - kProfileName.size(), std::string::npos,
                                   std::string(kProfileName) + name) == 0;
    if (file || profile) ++n;
  }
  return n;
}

std::string FileService::valueFor(const std::string& keyword, const std::string& fileName) const {
  std::lock_guard<std::mutex> hold(state_->mutex);
  auto it = state_->files.find(keyword);
  const std::size_t size = it == state_->files.end() ? 0 : it->second.text.size();
  const long long lmd = it == state_->files.end() ? 0 : it->second.lmd;
  return fileName + "%3Bsize%3D" + std::to_string(size) + "%3Blmd%3D" + std::to_string(lmd);
}

std::string FileService::profileFields(const std::vector<std::string>& names, long long lmd) const {
  std::lock_guard<std::mutex> hold(state_->mutex);
  std::string out = "numInstrProfile=" + std::to_string(names.size()) + ";";
  for (const std::string& n : names) {
    auto it = state_->profiles.find(n);
    const std::size_t size = it == state_->profiles.end() ? 5 : it->second.text.size();
    out += "instrProfile=" + n + ";size=" + std::to_string(size) + ";lmd=" + std::to_string(lmd) + ";";
  }
  return out;
}

}  // namespace qxtest
