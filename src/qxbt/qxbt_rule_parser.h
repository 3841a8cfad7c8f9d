// Parsers of BT rule lines: the global naming rule (kind 1), the header rule,
// and the code tables of HTTP methods and operation words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct QXProxyInstance_t;

constexpr int QX_BT_RULE_LINE_SIZE = 1024;
constexpr int QX_BT_MAX_URI_SEG_NUMBERS = 32;

// The rule line applied when no rule file gives a global or pattern rule.
constexpr const char* QX_BT_DEFAULT_GLOBAL_RULE =
    "1|2|Default|Segments-Of-URI-With-Dynamic-Part-Of-Request|FromFirst|2|Request-Header|CustomeHeader|-";

// What the global rule adds to the URL part of a name.
enum QXBTSegType { QX_BT_SEG_NONE = 0, QX_BT_SEG_NUMBERS = 3, QX_BT_SEG_METHOD = 4, QX_BT_SEG_PARAMETER = 5,
                   QX_BT_SEG_HEADER = 6 };

// One parsed global rule. Immutable once published as the instance's global_rule.
struct QXBTGlobalRule {
  int rule_mode;  // 1 URL, 2 URL segments, 3 URL plus a part, 4 segments plus a part
  char parameter[257];
  char parameter_at_start[261];  // <parameter>=
  int parameter_at_start_len;
  char parameter_at_end[261];  // &<parameter>=
  int parameter_at_end_len;
  char header[257];  // <header name>=
  int include_uri_in_name_order;    // 1 FromFirst, 2 FromLast, 0 whole URL
  int include_uri_in_name_segment;  // number of segments
  int seg_type;                     // QXBTSegType
  int uri_seg_no_list[QX_BT_MAX_URI_SEG_NUMBERS];
  int uri_seg_no_list_length;
};

struct QXBTHeaderBasedRule {
  char headerName[256];
  char headerValue[256];
  QXBTHeaderBasedRule* replaced;  // kept: the host may still hold the name it was given
};

// Parses a kind-1 line held in a writable buffer of at least 1,024 bytes and
// publishes it as the current instance's global rule outside any rule store:
// it names requests while no store is published (a start drops the store
// first). A line of fewer than 9 fields is replaced in the buffer by the
// default line. Returns 0.
int parse_global_rule(char* data);
// The steps of parse_global_rule for a rule-file reader, which publishes the rule with its rule store:
// the parsed rule (null without memory) with its tag field in `tags`, and the tag field applied.
QXBTGlobalRule* build_global_rule(char* data, std::string* tags);
void apply_global_rule_tags(const std::string& tags);

// The global rule outside any rule store (the default rule of a start), or null. Read inside a read
// section. Naming uses the rule of the published store first (qxbt_rule_file.h).
const QXBTGlobalRule* instanceGlobalRule(const QXProxyInstance_t* app);


// Header rule "<anything>|<header name>": 0, or -1 for a line without "|".
int parse_header_rule(char* data);

// HTTP method code: GET 0, POST 1, PUT 2, DELETE 3 (any case); 255 otherwise.
uint8_t getHTTPMethodValue(const char* method);
// Operation code of a rule condition word (matched on the word's length, any case); 255 otherwise.
uint8_t getOperationType(const char* operationType);

// A decimal number of a rule line as the standard conversion reads it
// (leading white space, a sign, the digits up to the first other character;
// no digits read as 0). False, leaving *out alone, when it lies outside lo..hi.
// Whether rule lines give tag definitions here: not in an agent that sends through a local proxy.
bool qxbt_keeps_bt_tags();
// A whole decimal int; false (and *out unchanged) for anything else.
bool qxbt_read_rule_int(const char* text, int* out);
bool qxbt_read_rule_number(const char* text, long long lo, long long hi, long long* out);
// The same reading for a compared value, saturating at the int range.
int qxbt_saturated_int(std::string_view text);
// Copies `text` into `out` of `size` bytes (at least 1), cut to fit and terminated.
void qxbt_copy_text(char* out, size_t size, std::string_view text);
