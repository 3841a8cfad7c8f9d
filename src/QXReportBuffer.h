// Appending monitor records to the auto-sensor thread's report buffer.
// Numbers are written with std::to_chars, so the text never depends on the
// process locale; a piece that does not fit is cut at the end of the buffer.
#pragma once

#include <string_view>

constexpr int QX_REPORT_BUFFER_SIZE = 65536;
// Pending bytes beyond this go to the auto-sensor pool after a record.
constexpr int QX_REPORT_HAND_ON_LIMIT = 61439;

struct QXReportAppender {
  char* buf;
  int* len;  // pending length: never passes cap - 1 (the buffer stays terminated)
  int cap;

  void text(std::string_view s);
  void character(char c);
  void integer(long long v);
  void fixed6(double v);  // as "%lf" prints it
  // Hands the pending bytes to the auto-sensor pool when they exceed the limit.
  void handOnWhenFull();
  // Hands whatever is pending to the auto-sensor pool.
  void handOn();
};
