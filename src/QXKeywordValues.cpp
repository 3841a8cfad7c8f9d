#include "QXKeywordValues.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qxlb_mt_log.h"

const char* split_key_value(const char* field, char* keyword, size_t keywordSize) {
  if (!field || !keyword || keywordSize == 0) return nullptr;
  const char* eq = std::strchr(field, '=');
  if (!eq) return nullptr;
  const size_t take = std::min(static_cast<size_t>(eq - field), keywordSize - 1);
  std::memcpy(keyword, field, take);
  keyword[take] = '\0';
  return eq + 1;
}

long long qxKeywordLong(const char* value) { return value ? std::strtoll(value, nullptr, 10) : 0; }

int qxKeywordInt(const char* value) {
  return static_cast<int>(std::clamp<long long>(qxKeywordLong(value), INT_MIN, INT_MAX));
}

void qxRefuseKeywordValue(const char* keyword, const char* value, const char* reason) {
  QX_LOG("CONTROL_THREAD", "Error", "Invalid value '%.*s' for keyword %s (%s). Previous value will be used",
         QX_KEYWORD_LOGGED_VALUE_MAX, value ? value : "(null)", keyword ? keyword : "(null)", reason ? reason : "");
}

namespace {

bool refuseNumber(const char* keyword, const char* value, const char* format, ...) __attribute__((format(printf, 3, 4)));
bool refuseNumber(const char* keyword, const char* value, const char* format, ...) {
  char reason[128];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(reason, sizeof reason, format, ap);
  va_end(ap);
  qxRefuseKeywordValue(keyword, value, reason);
  return false;
}

}  // namespace

bool qxKeywordNumber(const char* keyword, const char* value, long long minimum, long long maximum, long long* out) {
  if (!value || !out) return false;
  errno = 0;
  const long long n = std::strtoll(value, nullptr, 10);
  if (errno == ERANGE) return refuseNumber(keyword, value, "beyond a 64-bit number");
  if (n < minimum) return refuseNumber(keyword, value, "below %lld", minimum);
  if (n > maximum) return refuseNumber(keyword, value, "above %lld", maximum);
  *out = n;
  return true;
}

bool qxKeywordDouble(const char* keyword, const char* value, double minimum, double maximum, double* out) {
  if (!value || !out) return false;
  const double d = std::strtod(value, nullptr);  // not a number: 0.0
  if (!std::isfinite(d)) return refuseNumber(keyword, value, "not a finite number");
  if (d < minimum) return refuseNumber(keyword, value, "below %g", minimum);
  if (d > maximum) return refuseNumber(keyword, value, "above %g", maximum);
  *out = d;
  return true;
}

bool qxAcceptKeywordInt(const char* keyword, const char* value, int minimum, int maximum, int* target) {
  long long n = 0;
  if (!target || !qxKeywordNumber(keyword, value, minimum, maximum, &n)) return false;
  *target = static_cast<int>(n);
  return true;
}

bool qxAcceptKeywordInt(const char* keyword, const char* value, int minimum, int* target) {
  return qxAcceptKeywordInt(keyword, value, minimum, INT_MAX, target);
}

bool qxCopyKeywordValue(const char* keyword, const char* value, char* buf, size_t size) {
  if (!value || !buf || size == 0) return false;
  size_t len = std::strlen(value);
  if (len >= size) {
    char reason[64];
    std::snprintf(reason, sizeof reason, "longer than %zu characters", size - 1);
    qxRefuseKeywordValue(keyword, value, reason);
    return false;
  }
  std::memcpy(buf, value, len + 1);
  return true;
}
