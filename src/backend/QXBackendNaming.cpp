#include "backend/QXBackendNaming.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "QXInstance.h"
#include "qxbt/qxbt_read_section.h"
#include "qxlb_mt_log.h"

namespace {

constexpr size_t kLineMax = 1023;
constexpr int kWorkSize = 1025;
constexpr int kMaxValues = 1024;
constexpr int kLastPosition = 10;

void releaseTable(void* block) { delete static_cast<QXBackendRuleTable*>(block); }

// Readers may still copy a rule of the table replaced: it goes once they have left.
void publishTable(QXProxyInstance_t* app, QXBackendRuleTable* table) {
  const QXBackendRuleTable* old = app->backendNameHashMap.exchange(table, std::memory_order_acq_rel);
  app->backendRulesGeneration.fetch_add(1, std::memory_order_acq_rel);
  if (old) qxbt_retire(const_cast<QXBackendRuleTable*>(old), releaseTable);
}

bool carriesNoRule(std::string_view rule) { return rule.empty() || rule == " " || rule == "   " || rule == "NA"; }

// The rule's non-empty items joined with "_", at most QX_BACKEND_RULE_MAX characters.
std::string joinParts(std::string_view rule) {
  std::string joined;
  while (!rule.empty()) {
    const size_t comma = std::min(rule.find(','), rule.size());
    std::string_view part = rule.substr(0, comma);
    rule.remove_prefix(std::min(comma + 1, rule.size()));
    if (part.empty()) continue;
    if (!joined.empty()) joined.push_back('_');
    joined.append(part);
  }
  if (joined.size() > static_cast<size_t>(QX_BACKEND_RULE_MAX)) joined.resize(QX_BACKEND_RULE_MAX);
  return joined;
}

void applyRuleLine(QXBackendRuleTable& table, std::string_view line) {
  if (line.empty() || line[0] == '#' || line[0] == '\r') return;
  if (line.back() == '\r') line.remove_suffix(1);
  const size_t bar = line.find('|');
  if (bar == std::string_view::npos) return;
  std::string_view kind = line.substr(0, bar);
  std::string_view rule = line.substr(bar + 1);
  if (carriesNoRule(rule)) return;
  std::string parts = joinParts(rule);
  if (parts.empty()) {
    QX_CTRL_LOG(0, "Info", "returning because num_fields is 0");
    return;
  }
  for (QXBackendRuleTable::Rule& r : table.rules)
    if (r.kind == kind) {
      r.parts = std::move(parts);
      return;
    }
  table.rules.push_back({std::string(kind), std::move(parts)});
}

// ---- The builder ----

// The description's part names by position; position 3 is also named by "Query" (whole
// part) and position 4 by "QueryParameter".
constexpr const char* kPositionNames[] = {"Protocol",     "Host",          "Port",          "URL",
                                          "DataBaseProductName", "DataBaseName", "DataBaseProductVersion",
                                          "DriverName",   "DriverVersion", "UserName",      "ServiceName"};
constexpr int kHostPosition = 1;
constexpr int kPortPosition = 2;
constexpr int kUrlPosition = 3;
constexpr int kProductPosition = 4;

bool beginsWith(const char* part, const char* name) { return strncasecmp(part, name, std::strlen(name)) == 0; }

bool partNames(const char* part, int position) {
  if (beginsWith(part, kPositionNames[position])) return true;
  if (position == kUrlPosition) return strcasecmp(part, "Query") == 0;
  if (position == kProductPosition) return beginsWith(part, "QueryParameter");
  return false;
}

// Splits `text` in place at `sep`, keeping empty values in their positions.
int splitKeepingPositions(char* text, char sep, char** values, int max) {
  int n = 0;
  for (char* at = text; n < max;) {
    values[n++] = at;
    char* next = std::strchr(at, sep);
    if (!next) break;
    *next = '\0';
    at = next + 1;
  }
  return n;
}

// Splits `text` in place at `sep`, dropping empty items.
int splitDroppingEmpty(char* text, char sep, char** items, int max) {
  int n = 0;
  for (char* at = text; *at && n < max;) {
    char* next = std::strchr(at, sep);
    if (next) *next = '\0';
    if (*at) items[n++] = at;
    if (!next) break;
    at = next + 1;
  }
  return n;
}

// The value a position contributes: the instance's server for a host of "NA", "Default"
// for a port of "NA".
const char* contributionOf(const char* value, int position) {
  if (strcasecmp(value, "NA") != 0) return value;
  if (position == kHostPosition) {
    QXProxyInstance_t* app = qxCurrentInstance();
    const char* server = app ? app->QXBCISetting.appServerName : nullptr;
    return server ? server : "";
  }
  if (position == kPortPosition) return "Default";
  return value;
}

// Appends `text` and "_" at *used, never past size - 1 characters.
void appendComponent(char* out, int size, int* used, const char* text) {
  for (const char* p : {text, "_"})
    for (; *p && *used < size - 1; ++p) out[(*used)++] = *p;
  out[*used] = '\0';
}

char* copyWhole(const char* buffer, char* out, int size) {
  const size_t n = std::min(std::strlen(buffer), static_cast<size_t>(size - 1));
  std::memcpy(out, buffer, n);
  out[n] = '\0';
  return out;
}

}  // namespace

void parseBackendRuleFile(const char* buffer) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !buffer) return;
  auto* table = new (std::nothrow) QXBackendRuleTable();
  if (!table) {
    QX_LOG("CONTROL_THREAD", "Error", "No memory for the backend naming rules: the rules in force stay");
    return;
  }
  std::string_view rest(buffer);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    applyRuleLine(*table, line.substr(0, kLineMax));
  }
  QX_CTRL_LOG(0, "Info", "Backend naming rules applied: %zu kind(s)", table->rules.size());
  publishTable(app, table);
}

void free_backendNameHashMap() {
  if (QXProxyInstance_t* app = qxCurrentInstance()) publishTable(app, nullptr);
}

void qxBackendRuleOf(const char* kind, char* rule, int size) {
  if (!rule || size <= 0) return;
  const char* chosen = QX_DEFAULT_BACKEND_RULE;
  QXProxyInstance_t* app = qxCurrentInstance();
  QXBTReadSection reading;
  const QXBackendRuleTable* table = app ? app->backendNameHashMap.load(std::memory_order_acquire) : nullptr;
  if (table && kind)
    for (const QXBackendRuleTable::Rule& r : table->rules)
      if (r.kind == kind) chosen = r.parts.c_str();
  copyWhole(chosen, rule, size);
}

const char* qxBackendKindOf(int type, bool exceptionExit) {
  if (type == 2) return "DB";
  if (type == 27 && !exceptionExit) return "MQ";
  return "HTTP";
}

char* settingBackendName(const char* buffer, const char* backendValue, char* backendName, int backend_len) {
  if (!buffer || !backendName || backend_len < 1) return nullptr;
  char desc[kWorkSize];
  char rule[kWorkSize];
  copyWhole(buffer, desc, sizeof desc);
  copyWhole(backendValue ? backendValue : "", rule, sizeof rule);
  char* values[kMaxValues];
  char* parts[kMaxValues];
  const int nv = splitKeepingPositions(desc, '|', values, kMaxValues);
  const int np = splitDroppingEmpty(rule, '_', parts, kMaxValues);
  if (!std::strchr(buffer, '|')) return copyWhole(buffer, backendName, backend_len);
  int used = 0;
  backendName[0] = '\0';
  for (int p = 0; p < np; ++p)
    for (int v = 0; v < nv && v <= kLastPosition; ++v)
      if (*values[v] && partNames(parts[p], v)) appendComponent(backendName, backend_len, &used, contributionOf(values[v], v));
  if (used == 0) return copyWhole(buffer, backendName, backend_len);
  if (backendName[used - 1] == '_') backendName[used - 1] = '\0';
  return backendName;
}
