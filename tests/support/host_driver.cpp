#include "support/host_driver.h"

#include <atomic>

#include "qxcore.h"

namespace qxtest {

namespace {

std::atomic<HostDriver*> current{nullptr};

std::vector<std::string> listOf(char** list, int count, bool* terminated) {
  std::vector<std::string> out;
  for (int i = 0; list && i < count; ++i) out.emplace_back(list[i] ? list[i] : "(null)");
  if (!list || list[count >= 0 ? count : 0] != nullptr) *terminated = false;
  return out;
}

HostCall discoveryCall(HostCallKind kind, char** methods, char** classes, int methodCount, int classCount) {
  HostCall call{kind, std::this_thread::get_id()};
  call.listsTerminated = true;
  call.methods = listOf(methods, methodCount, &call.listsTerminated);
  call.classes = listOf(classes, classCount, &call.listsTerminated);
  call.methodCount = methodCount;
  call.classCount = classCount;
  return call;
}

void handOver(const std::vector<std::string>& results) {
  std::thread([&] {
    for (const std::string& r : results) wraphandleMessageForDiscovery(r.c_str());
  }).join();
}

}  // namespace

HostDriver::HostDriver() {
  current = this;
  register_AD_callback(onDiscovery);
  register_AD_callback_php(onDiscoveryPhp);
  register_AI_start_callback(onStart);
  register_AI_end_callback(onEnd);
}

HostDriver::~HostDriver() {
  register_AD_callback(nullptr);
  register_AD_callback_php(nullptr);
  register_AI_start_callback(nullptr);
  register_AI_end_callback(nullptr);
  current = nullptr;
}

void HostDriver::record(HostCall call) {
  std::lock_guard<std::mutex> hold(mutex_);
  calls_.push_back(std::move(call));
  changed_.notify_all();
}

std::vector<HostCall> HostDriver::calls() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return calls_;
}

std::vector<HostCall> HostDriver::callsOf(HostCallKind kind) const {
  std::vector<HostCall> out;
  for (HostCall& c : calls())
    if (c.kind == kind) out.push_back(std::move(c));
  return out;
}

bool HostDriver::waitForCalls(HostCallKind kind, size_t count, Ms timeout) const {
  std::unique_lock<std::mutex> hold(mutex_);
  return changed_.wait_for(hold, timeout, [&] {
    size_t n = 0;
    for (const HostCall& c : calls_) n += c.kind == kind ? 1 : 0;
    return n >= count;
  });
}

void HostDriver::handBackInsideCallback(std::vector<std::string> results) {
  std::lock_guard<std::mutex> hold(mutex_);
  inside_ = std::move(results);
}

void HostDriver::handBack(const std::vector<std::string>& results) { handOver(results); }

void HostDriver::onDiscovery(char** methods, char** classes, int methodCount, int classCount) {
  HostDriver* d = current.load();
  if (!d) return;
  d->record(discoveryCall(HostCallKind::Discovery, methods, classes, methodCount, classCount));
  std::vector<std::string> inside;
  {
    std::lock_guard<std::mutex> hold(d->mutex_);
    inside.swap(d->inside_);
  }
  handOver(inside);
}

void HostDriver::onDiscoveryPhp(char** methods, char** classes, int methodCount, int classCount) {
  if (HostDriver* d = current.load())
    d->record(discoveryCall(HostCallKind::DiscoveryPhp, methods, classes, methodCount, classCount));
}

void HostDriver::onStart(int mode, long long start, long long interval, const char* name) {
  HostDriver* d = current.load();
  if (!d) return;
  HostCall call{HostCallKind::SessionStart, std::this_thread::get_id()};
  call.mode = mode;
  call.start = start;
  call.interval = interval;
  call.hasName = name != nullptr;
  call.name = name ? name : "";
  d->record(std::move(call));
}

void HostDriver::onEnd(const char* name) {
  HostDriver* d = current.load();
  if (!d) return;
  HostCall call{HostCallKind::SessionEnd, std::this_thread::get_id()};
  call.hasName = name != nullptr;
  call.name = name ? name : "";
  d->record(std::move(call));
}

}  // namespace qxtest
