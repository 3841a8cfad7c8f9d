#include "QXReportBuffer.h"

#include <charconv>
#include <cstring>

#include "NIODataDispatcher.h"

void QXReportAppender::text(std::string_view s) {
  if (!buf || !len || *len < 0 || *len >= cap - 1) return;
  size_t room = static_cast<size_t>(cap - 1 - *len);
  size_t n = s.size() < room ? s.size() : room;
  std::memcpy(buf + *len, s.data(), n);
  *len += static_cast<int>(n);
  buf[*len] = 0;
}

void QXReportAppender::character(char c) { text(std::string_view(&c, 1)); }

void QXReportAppender::integer(long long v) {
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  text(std::string_view(tmp, static_cast<size_t>(r.ptr - tmp)));
}

void QXReportAppender::fixed6(double v) {
  char tmp[400];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::fixed, 6);
  if (r.ec != std::errc()) return;
  text(std::string_view(tmp, static_cast<size_t>(r.ptr - tmp)));
}

void QXReportAppender::handOnWhenFull() {
  if (len && *len > QX_REPORT_HAND_ON_LIMIT) handOn();
}

void QXReportAppender::handOn() {
  if (!buf || !len || *len <= 0) return;
  dumpASData(buf, *len);
  *len = 0;
}
