#include "qxbt/qxbt_rule_executor.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "qxbt/QXBTObject.h"
#include "qxbt/qxbt_read_section.h"
#include "qxbt/qxbt_rule_file.h"
#include "qxbt/qxbt_rule_parser.h"
#include "QXSys.h"
#include "qxlb_codec.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"

namespace {

constexpr size_t kUrlCut = 255;      // characters of the URL that the segments name looks at
constexpr int kEscapedSize = 1024;   // request data escaped before it is cut into the name
constexpr int kUriCopySize = 512;    // the tracing core keeps at most 511 characters of a URL
constexpr int kMaxUriSegments = 32;

// A name being built in the caller's buffer, every append cut to size - 1.
struct NameText {
  char* out;
  int size;
  int len;

  void append(std::string_view s) {
    int room = size - 1 - len;
    if (room <= 0) return;
    int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(room), s.size()));
    std::memcpy(out + len, s.data(), static_cast<size_t>(n));
    len += n;
    out[len] = '\0';
  }

  // Request data must not split or forge a record: its field and line
  // separators are escaped; everything else (".", "/", ...) stays readable in the BT name.
  void appendRequestData(const char* text) {
    char escaped[kEscapedSize];
    qxEscapeRecordText(escaped, sizeof escaped, text);
    append(escaped);
  }

  void appendPart(const char* text) {
    append(".");
    appendRequestData(text);
  }
};

std::string_view segmentsOf(std::string_view url, int order, int n) {
  int count = 0;
  if (order == 2) {
    for (size_t i = url.size(); i-- > 1;)
      if (url[i] == '/' && ++count >= n) return url.substr(i);
    return url;
  }
  if (order == 1) {
    for (size_t i = 0; i < url.size(); ++i)
      if (url[i] == '/' && ++count > n) return url.substr(0, i);
  }
  return url;
}

void segmentsName(const QXBTGlobalRule* rule, const char* url, char* out, int len) {
  if (len <= 0) return;
  out[0] = '\0';
  if (!url || !*url) {
    QX_BT_LOG(2, "Info", "URL is empty");
    return;
  }
  const int order = rule ? rule->include_uri_in_name_order : 0;
  const int n = rule ? rule->include_uri_in_name_segment : 0;
  NameText name{out, len, 0};
  name.append(segmentsOf(std::string_view(url, strnlen(url, kUrlCut)), order, n));
}

// Copies the value of the rule's parameter in the query string into `out`; false when absent.
bool paramValue(const QXBTGlobalRule* rule, const char* query, char* out, size_t size) {
  if (!query || !*query || size == 0) return false;
  const char* pair = nullptr;
  if (std::strncmp(query, rule->parameter_at_start, static_cast<size_t>(rule->parameter_at_start_len)) == 0)
    pair = query;
  else if (const char* at = std::strstr(query, rule->parameter_at_end))
    pair = at + 1;
  else
    return false;
  const char* value = std::strchr(pair, '=');
  if (!value) return false;
  ++value;
  const char* end = std::strchr(value, '&');
  size_t n = end ? static_cast<size_t>(end - value) : std::strlen(value);
  n = std::min({n, end ? size_t{256} : size_t{255}, size - 1});
  std::memcpy(out, value, n);
  out[n] = '\0';
  return true;
}

void appendListedSegments(const QXBTGlobalRule* rule, const char* uri, NameText& name) {
  char copy[kUriCopySize];
  std::snprintf(copy, sizeof copy, "%s", uri ? uri : "");
  char* segments[kMaxUriSegments];
  int count = qxlb_get_tokens_with_multi_delimiter(copy, segments, "/", kMaxUriSegments);
  for (int i = 0; i < rule->uri_seg_no_list_length; ++i) {
    int n = rule->uri_seg_no_list[i];
    if (n < 1 || n > count) break;
    name.append("/");
    name.appendRequestData(segments[n - 1]);
  }
}

bool addsPart(int segType) {
  return segType == QX_BT_SEG_METHOD || segType == QX_BT_SEG_PARAMETER || segType == QX_BT_SEG_HEADER;
}

}  // namespace

char* execute_global_rule(const QXBTGlobalRule* rule, const char* uri, const char* param, const char* method,
                          const char* header, char* btName, int size) {
  if (!btName || size <= 0) return nullptr;
  if (!rule) {
    QX_BT_LOG(0, "Error", "global_rule is NULL.");
    std::snprintf(btName, static_cast<size_t>(size), "%s", "Others");
    return btName;
  }
  const int mode = rule->rule_mode;
  const int seg = rule->seg_type;
  if (mode < 1 || mode > 4) return nullptr;
  // Mode 3 with a part it cannot add falls back to mode 4.
  const bool wholeUrl = mode == 1 || (mode == 3 && addsPart(seg));
  if ((mode == 3 || mode == 4) && !wholeUrl && !addsPart(seg) && seg != QX_BT_SEG_NUMBERS) return nullptr;

  NameText name{btName, size, 0};
  btName[0] = '\0';
  if (wholeUrl) {
    name.appendRequestData(uri);
  } else {
    char segments[QX_BT_NAME_SIZE];
    segmentsName(rule, uri, segments, sizeof segments);
    name.appendRequestData(segments);
  }
  if (mode == 1 || mode == 2) return btName;

  char value[QX_BT_NAME_SIZE];
  switch (seg) {
    case QX_BT_SEG_METHOD:
      if (method) name.appendPart(method);
      break;
    case QX_BT_SEG_PARAMETER:
      if (paramValue(rule, param, value, sizeof value)) name.appendPart(value);
      break;
    case QX_BT_SEG_HEADER:
      if (header) name.appendPart(header);
      break;
    case QX_BT_SEG_NUMBERS:
      appendListedSegments(rule, uri, name);
      break;
    default:
      break;
  }
  return btName;
}

char* qxbt_execute_global_rule(const char* uri, const char* param, const char* method, const char* header,
                               char* btName, int size) {
  QXBTReadSection reading;
  return execute_global_rule(currentGlobalRule(), uri, param, method, header, btName, size);
}

void get_bt_name_from_url(const char* url, char* btName, int len) {
  if (!btName) return;
  QXBTReadSection reading;
  segmentsName(currentGlobalRule(), url, btName, len);
}

char* get_param_value(const char* param) {
  QXBTReadSection reading;
  const QXBTGlobalRule* rule = currentGlobalRule();
  char value[QX_BT_NAME_SIZE];
  if (!rule || !paramValue(rule, param, value, sizeof value)) return nullptr;
  return strdup(value);
}
