#include "qxbt/QXHttpBodyBT.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "QXDataDispatcher.h"
#include "QXInstance.h"
#include "bt/QXBTManager.h"
#include "flowpath/QXPerThreadData.h"
#include "qxbt/QXBTObject.h"
#include "qxbt/qxbt_read_section.h"
#include "qxbt/qxbt_rule_file.h"
#include "qxbt/qxbt_rule_parser.h"
#include "qxcore.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mem_pool.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"

namespace {

constexpr int kMaxFields = 10;
constexpr int kMinFields = 5;
constexpr int kPathListSize = 4096;
constexpr int kValueNameSize = 1024;
constexpr int kEscapeSlack = 4;  // the escaper stops short of its room by up to 3 bytes
enum Field { kType = 1, kPath, kValueType, kConditions, kCapture, kCaptureSize };

QXBTValueKind kindOf(int type) {
  switch (type) {
    case 0: return QXBTValueKind::Number;
    case 1: return QXBTValueKind::Text;
    case 2: return QXBTValueKind::PositiveFlag;
    case 4: return QXBTValueKind::Value;
    default: return QXBTValueKind::None;
  }
}

void logInvalid(const char* what, const char* line) {
  QX_LOG("BT_MON", "Info", "httpBodyBtRule method ... Invalid rule%s. line [%s]", what, line);
}

// What a switch needs once the read section is left.
struct BodySwitch {
  char btName[kValueNameSize];
  int enableBodyCapture;
  int maxBodySize;
  std::shared_ptr<QXBTRuleTags> tags;
};

enum class Outcome { Invalid, NotWatched, NoneHeld, Switch };

Outcome findSwitch(const QXHttpBodyRuleTable* table, const char* xpath, const char* value, int valueIndex,
                   BodySwitch* out) {
  if (!table || valueIndex < 0 || static_cast<size_t>(valueIndex) >= table->rules.size()) return Outcome::Invalid;
  const httpBodyBtRule_t& rule = table->rules[static_cast<size_t>(valueIndex)];
  if (rule.xPath != xpath || rule.conditions.empty()) return Outcome::NotWatched;
  const QXBTValueKind kind = kindOf(rule.opcode_type);
  const size_t held = qxbt_first_holding_condition(kind, false, rule.conditions, value);
  if (held == rule.conditions.size()) return Outcome::NoneHeld;
  const httpBodyValueConditions& c = rule.conditions[held];
  if (c.operationCode == QX_OP_VALUE && !c.btName.empty())
    std::snprintf(out->btName, sizeof out->btName, "%s_%s", c.btName.c_str(), value);
  else
    std::snprintf(out->btName, sizeof out->btName, "%s", c.operationCode == QX_OP_VALUE ? value : c.btName.c_str());
  out->enableBodyCapture = rule.enableBodyCapture;
  out->maxBodySize = rule.maxBodySize;
  out->tags = rule.tags;
  return Outcome::Switch;
}

const QXHttpBodyRuleTable* currentBodyRules(const QXProxyInstance_t* app) {
  const QXBTRuleStore* store = qxbt_current_rule_store(app);
  return store ? store->body_rules : nullptr;
}

}  // namespace

void releaseHttpBodyRuleTable(void* table) { delete static_cast<QXHttpBodyRuleTable*>(table); }

void parseHttpBodyBtName(QXHttpBodyRuleTable** table, char* lineBuf, int maxHttpBodySize) {
  if (!table || !lineBuf) return;
  char line[QX_BT_RULE_LINE_SIZE];
  std::snprintf(line, sizeof line, "%s", lineBuf);
  char* f[kMaxFields];
  const int n = qxlb_get_tokens_with_multi_delimiter(lineBuf, f, "|", kMaxFields);
  if (n < kMinFields) {
    logInvalid("", line);
    return;
  }
  if (!*table) *table = new (std::nothrow) QXHttpBodyRuleTable{};
  if (!*table) return;
  httpBodyBtRule_t rule;
  // The last field also carries the tags: copied before the conditions are split in place.
  rule.tags = qxbt_rule_tags_of(f[n - 1]);
  rule.type = f[kType];
  rule.xPath = f[kPath];
  int size = 0;
  if (!qxbt_read_rule_int(f[kValueType], &rule.opcode_type) ||
      (n > kCapture && !qxbt_read_rule_int(f[kCapture], &rule.enableBodyCapture)) ||
      (n > kCaptureSize && !qxbt_read_rule_int(f[kCaptureSize], &size))) {
    logInvalid("", line);
    return;
  }
  rule.maxBodySize = size >= 1 ? size : maxHttpBodySize;
  QX_BT_LOG(1, "Info", "Set enableHttpBodyCapture = %d and httpMaxBodySize = %d", rule.enableBodyCapture,
            rule.maxBodySize);
  if (!qxbt_parse_conditions(f[kConditions], QXBTSpacedPiece::KeepEmpty, &rule.conditions)) {
    logInvalid(" condition value", line);
    return;
  }
  rule.conditionCount = static_cast<int>(rule.conditions.size());
  (*table)->rules.push_back(std::move(rule));
}

extern "C" QX_EXPORT char* retrivedXpathList(void) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return nullptr;
  QXBTReadSection reading;
  const QXHttpBodyRuleTable* table = currentBodyRules(app);
  if (!table) {
    QX_BT_LOG(0, "Info", "httpBodyBtRule struct is null, so returning");
    return nullptr;
  }
  auto* list = static_cast<char*>(std::calloc(kPathListSize, 1));
  if (!list) return nullptr;
  size_t used = 0;
  for (size_t i = 0; i < table->rules.size() && used < kPathListSize - 1; ++i) {
    const std::string& path = table->rules[i].xPath;
    const int n = std::snprintf(list + used, kPathListSize - used, "%s%s", i > 0 ? "," : "", path.c_str());
    used = std::min(used + static_cast<size_t>(n), static_cast<size_t>(kPathListSize - 1));
  }
  return list;
}

extern "C" QX_EXPORT int setHttpBodyBasedBT(qxBTHandle qxTD, const char* xpath, const char* value, int valueIndex) {
  QXProxyInstance_t* app = qxCurrentInstance();
  QXStateHold hold(qxTD ? qxAcquireState(qxTD) : nullptr);
  BodySwitch next{};
  Outcome outcome = Outcome::Invalid;
  if (hold.state && app && xpath && value) {
    QXBTReadSection reading;
    outcome = findSwitch(currentBodyRules(app), xpath, value, valueIndex, &next);
  }
  switch (outcome) {
    case Outcome::Invalid:
      QX_LOG("BT_MON", "Info", "qxTD = %p is null or valueIndex = %d is wrong, so returning", qxTD, valueIndex);
      return -1;
    case Outcome::NotWatched: return 0;
    case Outcome::NoneHeld: return 1;
    case Outcome::Switch: break;
  }
  QXPerThreadData_t* state = hold.state;
  BTObject* obj = nullptr;
  {
    QXMutexGuard holding(state->updateBTLock);
    obj = updateBTObject(next.btName);
    if (obj) {
      state->tlBTObj = obj;
      obj->enableBodyCapture.store(next.enableBodyCapture, std::memory_order_relaxed);
      obj->maxBodySize.store(next.maxBodySize, std::memory_order_relaxed);
    }
  }
  if (obj) qxbt_give_rule_tags(next.tags.get(), obj->bt_id);
  return 0;
}

extern "C" QX_EXPORT int getHttpBodyBasedBTSize(qxBTHandle qxTD) {
  QXStateHold hold(qxTD ? qxAcquireState(qxTD) : nullptr);
  const QXSys_t* sys = qxCurrentSys();
  if (!hold.state || !sys) return -1;
  QXMutexGuard holding(hold.state->updateBTLock);
  const BTObject* bt = hold.state->tlBTObj;
  if (!bt) return -1;
  const int size = bt->maxBodySize.load(std::memory_order_relaxed);
  return size > 0 ? size : sys->maxHttpBodySize.load(std::memory_order_relaxed);
}

extern "C" QX_EXPORT void dumpHttpBody(qxBTHandle qxTD, const char* httpBodyStr) {
  QXStateHold hold(qxTD && httpBodyStr && httpBodyStr[0] ? qxAcquireState(qxTD) : nullptr);
  if (!hold.state) {
    QX_BT_LOG(0, "Info", "In dumpHttpBody, httpBodyStr is emptry or qxTD is null.");
    return;
  }
  QXPerThreadData_t* state = hold.state;
  long long flowpath = 0;
  {
    QXMutexGuard holding(state->updateBTLock);
    const BTObject* bt = state->tlBTObj;
    if (!bt || bt->enableBodyCapture.load(std::memory_order_relaxed) < 1 || !state->tlIsFPCaptured) {
      QX_BT_LOG(0, "Info", "Body Capture is disable for this Business Trnsaction or flowpath is not captured.");
      return;
    }
    flowpath = state->flowpathInstance;
  }
  // Only what the record can carry is escaped: the body is cut where the record reaches its limit.
  char record[QX_HTTP_BODY_RECORD_MAX + kEscapeSlack + 1];
  const int prefix = std::snprintf(record, sizeof record, "30,%lld,", flowpath);
  const int room = QX_HTTP_BODY_RECORD_MAX - prefix - 1;
  escapeURLEncoding(record + prefix, room + kEscapeSlack, httpBodyStr);
  const int body = std::min(static_cast<int>(std::strlen(record + prefix)), room);
  record[prefix + body] = '\n';
  dumpData(record, prefix + body + 1);
}
