// The text records that reach the data pool during a test.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace qxtest {

// Collects every record handed to dumpData while it lives (one at a time per process).
class DataRecordCapture {
 public:
  DataRecordCapture();
  ~DataRecordCapture();
  DataRecordCapture(const DataRecordCapture&) = delete;
  DataRecordCapture& operator=(const DataRecordCapture&) = delete;

  // The records in the order they arrived, each with its newline.
  std::vector<std::string> records() const;
  // The records that start with "<number>,".
  std::vector<std::string> recordsOf(int number) const;
  void clear();

  void add(const char* data, int len);

 private:
  mutable std::mutex lock_;
  std::vector<std::string> records_;
};

// The fields of a record line between its separators, empty ones kept ("" gives one empty field).
std::vector<std::string> fieldsOf(const std::string& line, char sep = ',');

}  // namespace qxtest
