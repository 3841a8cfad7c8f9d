#include "support/strict_trace_context.h"

#include <strings.h>

#include <algorithm>
#include <set>

namespace qxtest {

namespace {

bool isLcAlpha(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigLc(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }

// `digits` HEXDIGLC, not all zero; "" or the fault.
std::string idFault(std::string_view id, std::vector<size_t> digits, const char* what) {
  if (std::find(digits.begin(), digits.end(), id.size()) == digits.end())
    return std::string(what) + " of " + std::to_string(id.size()) + " characters";
  if (!std::all_of(id.begin(), id.end(), isHexDigLc)) return std::string(what) + " not lower-case hexadecimal";
  if (id.find_first_not_of('0') == std::string_view::npos) return std::string(what) + " all zero";
  return "";
}

std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> out;
  for (size_t from = 0;;) {
    size_t next = text.find(at, from);
    out.push_back(text.substr(from, next == std::string_view::npos ? std::string_view::npos : next - from));
    if (next == std::string_view::npos) return out;
    from = next + 1;
  }
}

std::string_view withoutOws(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// lcalpha / DIGIT / "_" / "-" / "*" / "/"
bool isLevel1KeyChar(char c) { return isLcAlpha(c) || isDigit(c) || c == '_' || c == '-' || c == '*' || c == '/'; }

// `first` then 0*`more` Level-1 key characters.
bool level1Run(std::string_view p, bool digitFirst, size_t more) {
  if (p.empty() || p.size() > more + 1) return false;
  if (!(isLcAlpha(p[0]) || (digitFirst && isDigit(p[0])))) return false;
  return std::all_of(p.begin(), p.end(), isLevel1KeyChar);
}

// simple-key = lcalpha 0*255( lcalpha / DIGIT / "_" / "-"/ "*" / "/" )
// multi-tenant-key = tenant-id "@" system-id
// tenant-id = ( lcalpha / DIGIT ) 0*240( ... ), system-id = lcalpha 0*13( ... )
bool isLevel1Key(std::string_view key) {
  size_t at = key.find('@');
  if (at == std::string_view::npos) return level1Run(key, false, 255);
  return level1Run(key.substr(0, at), true, 240) && level1Run(key.substr(at + 1), false, 13);
}

// key = ( lcalpha / DIGIT ) 0*255 ( keychar ), keychar = lcalpha / DIGIT / "_" / "-"/ "*" / "/" / "@"
bool isCurrentKey(std::string_view key) {
  if (key.empty() || key.size() > 256 || !(isLcAlpha(key[0]) || isDigit(key[0]))) return false;
  return std::all_of(key.begin(), key.end(), [](char c) { return isLevel1KeyChar(c) || c == '@'; });
}

// nblk-chr = %x21-2B / %x2D-3C / %x3E-7E, chr = %x20 / nblk-chr
bool isNblkChr(char c) { return c >= 0x21 && c <= 0x7e && c != ',' && c != '='; }
bool isChr(char c) { return c == 0x20 || isNblkChr(c); }

// value = 0*255(chr) nblk-chr
bool isValue(std::string_view v) {
  return !v.empty() && v.size() <= 256 && std::all_of(v.begin(), v.end(), isChr) && isNblkChr(v.back());
}

}  // namespace

std::string traceparentFault(std::string_view value) {
  const std::vector<std::string_view> f = split(value, '-');
  if (f.size() != 4) return std::to_string(f.size()) + " fields";
  if (f[0] != "00") return "version '" + std::string(f[0]) + "' where a sender writes 00";
  std::string fault = idFault(f[1], {32}, "trace-id");
  if (fault.empty()) fault = idFault(f[2], {16}, "parent-id");
  if (!fault.empty()) return fault;
  if (f[3].size() != 2 || !isHexDigLc(f[3][0]) || !isHexDigLc(f[3][1])) return "trace-flags not 2HEXDIGLC";
  if (std::stoi(std::string(f[3]), nullptr, 16) & ~0x03) return "trace-flags with an undefined flag set";
  return "";
}

std::string tracestateFault(std::string_view value, TracestateKeys keys) {
  if (withoutOws(value).empty()) return "empty tracestate";
  const std::vector<std::string_view> members = split(value, ',');
  if (members.size() > 32) return std::to_string(members.size()) + " list-members";
  std::set<std::string_view> seen;
  for (std::string_view raw : members) {
    std::string_view member = withoutOws(raw);
    const std::string shown = "'" + std::string(member) + "'";
    if (member.empty()) return "empty list-member";
    size_t eq = member.find('=');
    if (eq == std::string_view::npos) return "list-member without '=': " + shown;
    std::string_view key = member.substr(0, eq);
    bool keyOk = keys == TracestateKeys::Level1 ? isLevel1Key(key) : isCurrentKey(key);
    if (!keyOk) return "key not of the grammar: " + shown;
    if (!isValue(member.substr(eq + 1))) return "value not of the grammar: " + shown;
    if (!seen.insert(key).second) return "key given twice: " + shown;
  }
  return "";
}

std::string b3Fault(std::string_view value) {
  const std::vector<std::string_view> f = split(value, '-');
  if (f.size() < 2 || f.size() > 4) return std::to_string(f.size()) + " fields";
  std::string fault = idFault(f[0], {16, 32}, "TraceId");
  if (fault.empty()) fault = idFault(f[1], {16}, "SpanId");
  if (fault.empty() && f.size() >= 3 && f[2] != "1" && f[2] != "0" && f[2] != "d")
    fault = "SamplingState '" + std::string(f[2]) + "'";
  if (fault.empty() && f.size() == 4) fault = idFault(f[3], {16}, "ParentSpanId");
  return fault;
}

std::string xb3Fault(const HeaderList& headers) {
  struct Field {
    const char* name;
    bool required;
    std::vector<std::string> values;
  };
  Field fields[] = {{"X-B3-TraceId", true, {}}, {"X-B3-SpanId", true, {}}, {"X-B3-ParentSpanId", false, {}},
                    {"X-B3-Sampled", false, {}}};
  bool any = false;
  for (const auto& [name, v] : headers)
    for (Field& f : fields)
      if (strcasecmp(name.c_str(), f.name) == 0) {
        f.values.push_back(v);
        any = true;
      }
  if (!any) return "";
  for (const Field& f : fields) {
    if (f.values.size() > 1) return std::string(f.name) + " given twice";
    if (f.required && f.values.empty()) return std::string(f.name) + " missing";
  }
  std::string fault = idFault(fields[0].values[0], {16, 32}, "X-B3-TraceId");
  if (fault.empty()) fault = idFault(fields[1].values[0], {16}, "X-B3-SpanId");
  if (fault.empty() && !fields[2].values.empty()) fault = idFault(fields[2].values[0], {16}, "X-B3-ParentSpanId");
  if (fault.empty() && !fields[3].values.empty() && fields[3].values[0] != "1" && fields[3].values[0] != "0")
    fault = "X-B3-Sampled '" + fields[3].values[0] + "'";
  return fault;
}

std::string base64Unpadded(std::string_view text) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (unsigned char c : text) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[(bits >> count) & 0x3f];
    }
  }
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 0x3f];
  return out;
}

}  // namespace qxtest
