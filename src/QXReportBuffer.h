// Appending monitor records to the auto-sensor thread's report buffer.
// Numbers are written with std::to_chars, so the text never depends on the
// process locale; a piece that does not fit is cut at the end of the buffer.
#pragma once

#include <cstddef>
#include <string>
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
  // Hands what is pending to the pool first when a row of `texts` bytes of text (prefixes, names,
  // escaped) and its numbers might not fit the room left: the row is never cut.
  void roomForRow(size_t texts);
};

// Room a monitor row's numbers take at most: 60 fields of 28 characters and their blanks.
constexpr size_t QX_REPORT_ROW_NUMBERS_ROOM = 2048;

// Appends one record of a text header line, a binary payload and "\n",
// never cut: a record that does not fit the room left goes after a hand-over
// of what is pending, one larger than the whole buffer goes to the pool on
// its own. Hands on as handOnWhenFull does afterwards.
void appendWholeRecord(char* buf, int* len, std::string_view header, const void* payload, int payloadLen);

// A record header line built piece by piece; numbers through std::to_chars.
struct QXRecordHeader {
  std::string text;
  QXRecordHeader& operator<<(std::string_view s);
  QXRecordHeader& operator<<(long long v);
};
