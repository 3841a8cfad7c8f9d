#include "qxlb_utiles.h"

#include <apr_env.h>
#include <apr_errno.h>
#include <apr_time.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <string_view>

#include "qxlb_codec.h"
#include "qxlb_mt_log.h"
#include "qxlb_wall_clock.h"

std::atomic<long long> qxFixedClockMs{0};

namespace {

// The percent escapers need three bytes of room for any character (four for
// a three-character code).
constexpr int kEscapeRoom = 3;

constexpr QXEncodeTable kRecordFieldTable = qxMakeEncodeTable({
    {'\n', "%A"},  {'\r', "%D"},  {'"', "%22"}, {'&', "%26"}, {'\'', "%27"}, {',', "%2C"},
    {'.', "%2E"},  {':', "%3A"},  {'\\', "%5C"}, {'^', "%5E"}, {'|', "%7C"},
});

constexpr QXEncodeTable kHttpValueTable = qxMakeEncodeTable({
    {'\n', "%2C"}, {'\r', "%2C"}, {'"', "%2C"}, {'\'', "%2C"}, {',', "%2C"},
    {':', "%2C"},  {'\\', "%2C"}, {'^', "%2C"}, {'|', "%2C"},
});

constexpr QXEncodeTable kAppLogLineTable = qxMakeEncodeTable({{'\n', "%20"}, {'\r', "%20"}, {'"', "%22"}});

// Escapes of BT header names; three of them are decimal codes, and 60 stands for a blank.
constexpr QXDecodePair kHeaderNameCodes[] = {
    {"124", '|'}, {"2C", ','}, {"2E", '.'},  {"26", '&'},  {"2F", '/'}, {"60", ' '},
    {"3A", ':'},  {"3D", '='}, {"39", '\''}, {"34", '"'}, {"5C", '\\'}, {"5E", '^'},
};

// Index = operation code.
constexpr const char* kOperationKeywords[] = {
    "EQUALS", "CONTAINS", "STARTS_WITH", "ENDS_WITH", "EQ",        "NE",      "LT",
    "GT",     "LE",       "GE",          "TRUE",      "FALSE",     "EXCEPTION", "NOT_EQUALS",
    "CAPTURE", "EXTRACT_SUBPART", "INVOCATION", "VALUE", "OCCURS",
};

constexpr const char* kLineDelivered = "SUCESS";
constexpr size_t kFileBufferTake = 1023;

void escapeWithTable(char* sb, int len, const char* msgData, const QXEncodeTable& table) {
  if (!msgData) return;
  // Only the length: the text may be a header list with credentials or a request body.
  QX_CTRL_LOG(3, "Info", "Method called for url encoding of %zu bytes", std::strlen(msgData));
  qxlb_encode_with_table(sb, len, msgData, table, kEscapeRoom);
}

bool isWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void trimLeading(char* s) {
  char* p = s;
  while (isWhiteSpace(*p)) ++p;
  if (p != s) std::memmove(s, p, std::strlen(p) + 1);
}

void trimTrailing(char* s) {
  size_t n = std::strlen(s);
  while (n > 0 && isWhiteSpace(s[n - 1])) --n;
  s[n] = '\0';
}

void removeAllWhiteSpace(char* s) {
  char* w = s;
  for (char* r = s; *r; ++r)
    if (!isWhiteSpace(*r)) *w++ = *r;
  *w = '\0';
}

struct FileCloser {
  void operator()(std::FILE* fp) const { std::fclose(fp); }
};

}  // namespace

int qxlb_get_env_var_value(const char** out_ptr, const char* env_var_str, char* error_buf, int error_buf_len,
                           apr_pool_t* pool) {
  apr_status_t rv = APR_EINVAL;
  if (out_ptr && env_var_str) {
    char* value = nullptr;
    rv = apr_env_get(&value, env_var_str, pool);
    if (rv == APR_SUCCESS && value) {
      *out_ptr = value;
      return 0;
    }
  }
  if (error_buf && error_buf_len > 0) apr_strerror(rv, error_buf, static_cast<apr_size_t>(error_buf_len));
  return 1;
}

int qxlb_get_pid() { return static_cast<int>(::getpid()); }

long long my_gettimeofday() {
  long long fixed = qxFixedClockMs.load(std::memory_order_relaxed);
  if (fixed != 0) return fixed;
  return qxlb_wall_ms();
}

int qxlb_get_tokens_with_multi_delimiter(char* buf, char** fields, const char* token, int max_flds) {
  if (!buf || !fields || !token) return 0;
  int n = 0;
  char* p = buf;
  for (;;) {
    p += std::strspn(p, token);
    if (!*p) break;
    char* end = p + std::strcspn(p, token);
    const bool lastField = (*end == '\0');
    *end = '\0';
    // The separator after the first field ignored is cut too, like a strtok loop does.
    if (n >= max_flds) break;
    fields[n++] = p;
    if (lastField) break;
    p = end + 1;
  }
  return n;
}

int tokenize(char* read_buf, char** fields, const char* token, int max_flds) {
  if (!read_buf || !fields) return 0;
  QX_CTRL_LOG(3, "Info", "Method called for string :%s", read_buf);
  const size_t tokenLen = token ? std::strlen(token) : 0;
  int n = 0;
  char* p = read_buf;
  if (tokenLen > 0) {
    char* sep = nullptr;
    while (n < max_flds + 1 && (sep = std::strstr(p, token)) != nullptr) {
      *sep = '\0';
      fields[n++] = p;
      p = sep + tokenLen;
    }
    if (n >= max_flds + 1 && std::strstr(p, token))
      QX_CTRL_LOG(1, "Info", "Total fields are more than max fields (%d), remaining fields are ignored\n", max_flds);
  }
  fields[n++] = p;
  for (int i = 0; i < n; ++i) QX_CTRL_LOG(3, "Info", "Values of fields :%s", fields[i]);
  return n;
}

void escapeURLEncoding(char* sb, int len, const char* msgData) {
  escapeWithTable(sb, len, msgData, kRecordFieldTable);
}

void escapeURLEncodingForHttp(char* sb, int len, const char* msgData) {
  escapeWithTable(sb, len, msgData, kHttpValueTable);
}

void replaceCharacterForQXKL(char* sb, int len, const char* msgData) {
  escapeWithTable(sb, len, msgData, kAppLogLineTable);
}

char escapeURLDecoding(const char* BTHeaderName, char* New_BT, int k) {
  if (!BTHeaderName || k < 0 || static_cast<size_t>(k) > std::strlen(BTHeaderName)) return 0;
  std::string_view rest(BTHeaderName + k);
  for (const QXDecodePair& pair : kHeaderNameCodes)
    if (rest.starts_with(pair.code)) return pair.ch;
  return 0;
}

extern "C" QX_EXPORT char* split(char* field) {
  if (!field) return nullptr;
  char* eq = std::strchr(field, '=');
  return eq ? eq + 1 : nullptr;
}

int qx_stat(const char* file, apr_finfo_t* finfo, apr_pool_t* control_pool_local) {
  apr_status_t rv = APR_EINVAL;
  if (file && finfo) rv = apr_stat(finfo, file, APR_FINFO_NORM, control_pool_local);
  if (rv == APR_SUCCESS || rv == APR_INCOMPLETE) return 0;
  QX_CTRL_LOG(0, "Error", "From qx_stat method FAIL returned");
  return 1;
}

char* qxlb_get_cur_date_time() {
  static char curDateTime[100];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (!::localtime_r(&now, &tm)) {
    std::snprintf(curDateTime, sizeof curDateTime, "Error");
    return curDateTime;
  }
  std::snprintf(curDateTime, sizeof curDateTime, "%02d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return curDateTime;
}

char* qxlb_remove_whitespaces(char* string, char* out_string, char operation, char tampering_mode) {
  if (!string) {
    QX_LOG("CONTROL_THREAD", "Error", "Invalid input is passed");
    return nullptr;
  }
  char* target = nullptr;
  if ((tampering_mode & 1) && out_string) {
    std::memmove(out_string, string, std::strlen(string) + 1);
    target = out_string;
  } else if (tampering_mode & 2) {
    target = string;
  } else {
    QX_LOG("CONTROL_THREAD", "Error",
           "Invalid tampering mode %d or output string, please check the second and fourth arguments",
           tampering_mode);
    return nullptr;
  }
  switch (operation) {
    case 1:
      trimLeading(target);
      break;
    case 2:
      trimTrailing(target);
      break;
    case 3:
      trimTrailing(target);
      trimLeading(target);
      break;
    default:
      removeAllWhiteSpace(target);
      break;
  }
  return target;
}

int qxlb_indexOf(const char* str, int c) {
  if (!str) return -1;
  const char* p = std::strrchr(str, c);
  return p ? static_cast<int>(p - str) + 1 : -1;
}

void qxlb_substring(const char* string, int offset, int len, char* dest) {
  // A negative offset (no opening bracket found) would read before the text.
  if (!string || !dest || offset < 0 || len < 0 || offset > len) return;
  if (std::strlen(string) < static_cast<size_t>(len)) return;
  if (offset == len) return;
  const size_t take = std::min(std::strlen(string + offset), static_cast<size_t>(len - offset - 1));
  std::memcpy(dest, string + offset, take);
  dest[take] = '\0';
}

int setOperationCode(const char* value) {
  if (!value) return -1;
  for (size_t code = 0; code < std::size(kOperationKeywords); ++code)
    if (::strcasecmp(value, kOperationKeywords[code]) == 0) return static_cast<int>(code);
  return -1;
}

char* qxStrRev(const char* str) {
  if (!str) return nullptr;
  const size_t n = std::strlen(str);
  char* out = static_cast<char*>(std::malloc(n + 1));
  if (!out) return nullptr;
  std::reverse_copy(str, str + n, out);
  out[n] = '\0';
  return out;
}

const char* getNextLine(char* line, int size, char** buffer) {
  if (!buffer || !*buffer || !**buffer) {
    QX_BT_LOG(0, "Error", "Buffer passed is empty");
    return nullptr;
  }
  char* start = *buffer;
  char* lineFeed = std::strchr(start, '\n');
  const size_t n = lineFeed ? static_cast<size_t>(lineFeed - start) : std::strlen(start);
  if (line && size > 0) {
    const size_t take = std::min(n, static_cast<size_t>(size - 1));
    std::memcpy(line, start, take);
    line[take] = '\0';
  }
  *buffer = lineFeed ? lineFeed + 1 : nullptr;
  return kLineDelivered;
}

int getLineFromFile(const char* filedata, char* file_buf) {
  struct stat st {};
  std::unique_ptr<std::FILE, FileCloser> fp;
  if (filedata && file_buf && ::stat(filedata, &st) == 0) fp.reset(std::fopen(filedata, "r"));
  if (!fp) {
    QX_LOG_ABOVE(controlTraceLevel, 0, "BT_MON", "Error", "Error in opening file %s\n", filedata ? filedata : "");
    return -1;
  }
  const size_t want = std::min(static_cast<size_t>(std::max<off_t>(st.st_size, 0)), kFileBufferTake);
  const size_t got = std::fread(file_buf, 1, want, fp.get());
  file_buf[got] = '\0';
  if (got < want && std::ferror(fp.get())) {
    QX_LOG_ABOVE(controlTraceLevel, 0, "BT_MON", "Error", "Error in writing, Bytes read = %d", static_cast<int>(got));
    return -1;
  }
  return 0;
}

namespace {

constexpr size_t kMaxDirPath = 8000;
// Directories of the agent are never world-writable.
constexpr mode_t kDirMode = 0755;

bool makeOne(const char* dir) {
  if (mkdir(dir, kDirMode) == 0 || errno == EEXIST) return true;
  std::fprintf(stderr, "Error in creating directory. Path: '%s'. Error = '%s'\n", dir, std::strerror(errno));
  return false;
}

}  // namespace

int mkdir_ex(const char* path) {
  if (!path) return 0;
  const size_t len = std::strlen(path);
  if (len > kMaxDirPath) {
    std::fprintf(stderr, "mkdir_ex() - Length of path (%d) is more than max allowed (%d). Path: '%s'\n",
                 static_cast<int>(len), 8192, path);
    return 0;
  }
  char buf[kMaxDirPath + 1];
  std::memcpy(buf, path, len + 1);
  // Without a final "/" the last component names a file: only the directories before it are made.
  size_t end = len;
  if (len > 0 && buf[len - 1] != '/') {
    const char* slash = std::strrchr(buf, '/');
    end = slash ? static_cast<size_t>(slash - buf) + 1 : 0;
  }
  for (size_t i = 1; i < end; ++i) {
    if (buf[i] != '/' || buf[i - 1] == '/') continue;
    buf[i] = 0;
    if (!makeOne(buf)) return 0;
    buf[i] = '/';
  }
  if (end > 0 && buf[end - 1] != '/') {
    buf[end] = 0;
    if (!makeOne(buf)) return 0;
  }
  return 1;
}
