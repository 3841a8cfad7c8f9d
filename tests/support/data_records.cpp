#include "support/data_records.h"

#include <atomic>

#include "QXDataDispatcher.h"

namespace qxtest {

namespace {
std::atomic<DataRecordCapture*> g_capture{nullptr};

void captureRecord(const char* data, int len) {
  if (DataRecordCapture* c = g_capture.load()) c->add(data, len);
}
}  // namespace

DataRecordCapture::DataRecordCapture() {
  g_capture = this;
  qxDataRecordSink = captureRecord;
}

DataRecordCapture::~DataRecordCapture() {
  qxDataRecordSink = nullptr;
  g_capture = nullptr;
}

void DataRecordCapture::add(const char* data, int len) {
  std::lock_guard<std::mutex> g(lock_);
  records_.emplace_back(data, static_cast<size_t>(len));
}

std::vector<std::string> DataRecordCapture::records() const {
  std::lock_guard<std::mutex> g(lock_);
  return records_;
}

std::vector<std::string> DataRecordCapture::recordsOf(int number) const {
  const std::string prefix = std::to_string(number) + ",";
  std::vector<std::string> out;
  for (const std::string& r : records())
    if (r.rfind(prefix, 0) == 0) out.push_back(r);
  return out;
}

void DataRecordCapture::clear() {
  std::lock_guard<std::mutex> g(lock_);
  records_.clear();
}

std::vector<std::string> fieldsOf(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t at = line.find(sep); at != std::string::npos; at = line.find(sep, start)) {
    out.push_back(line.substr(start, at - start));
    start = at + 1;
  }
  out.push_back(line.substr(start));
  return out;
}

}  // namespace qxtest
