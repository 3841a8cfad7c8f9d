#include "QXReportBuffer.h"

#include <charconv>
#include <cstring>
#include <string>

#include "QXAutoSensorPool.h"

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

void QXReportAppender::roomForRow(size_t texts) {
  if (!len || *len < 0) return;
  if (static_cast<size_t>(*len) + texts + QX_REPORT_ROW_NUMBERS_ROOM >= static_cast<size_t>(cap)) handOn();
}

void appendWholeRecord(char* buf, int* len, std::string_view header, const void* payload, int payloadLen) {
  if (!buf || !len || *len < 0 || payloadLen < 0 || (payloadLen > 0 && !payload)) return;
  const size_t size = header.size() + static_cast<size_t>(payloadLen) + 1;
  QXReportAppender pending{buf, len, QX_REPORT_BUFFER_SIZE};
  if (static_cast<size_t>(*len) + size > static_cast<size_t>(QX_REPORT_BUFFER_SIZE)) pending.handOn();
  if (size > static_cast<size_t>(QX_REPORT_BUFFER_SIZE)) {
    std::string whole;
    whole.reserve(size);
    whole.append(header);
    whole.append(static_cast<const char*>(payload), static_cast<size_t>(payloadLen));
    whole.push_back('\n');
    dumpASData(whole.data(), static_cast<int>(whole.size()));
    return;
  }
  char* at = buf + *len;
  std::memcpy(at, header.data(), header.size());
  if (payloadLen > 0) std::memcpy(at + header.size(), payload, static_cast<size_t>(payloadLen));
  at[size - 1] = '\n';
  *len += static_cast<int>(size);
  pending.handOnWhenFull();
}

QXRecordHeader& QXRecordHeader::operator<<(std::string_view s) {
  text.append(s);
  return *this;
}

QXRecordHeader& QXRecordHeader::operator<<(long long v) {
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  text.append(tmp, static_cast<size_t>(r.ptr - tmp));
  return *this;
}
