#include "qxbt/QXMethodDataBT.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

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

constexpr int kMaxFields = 8;
constexpr int kMinFields = 6;
enum Field { kMethod = 1, kArgumentFlag, kArgumentIndex, kArgumentType, kConditions, kSelfId, kParentId };

constexpr QXBTValueKind kKindOfType[] = {QXBTValueKind::Number, QXBTValueKind::Text, QXBTValueKind::Flag,
                                         QXBTValueKind::Character};

QXBTValueKind kindOf(int type) {
  return type >= 0 && type < static_cast<int>(std::size(kKindOfType)) ? kKindOfType[type] : QXBTValueKind::None;
}

void logInvalid(const char* what, const char* line) {
  QX_LOG("BT_MON", "Info", "parseMethodDataBtRule method ... Invalid rule%s. line [%s]", what, line);
}

bool readRuleId(const char* text, int* out) {
  if (std::strcmp(text, "-") == 0) {
    *out = -1;
    return true;
  }
  return qxbt_read_rule_int(text, out);
}

// What the firing of one condition needs once the read section is left.
struct Firing {
  char btName[QX_BT_NAME_SIZE];
  int selfRuleId;
  int parentRuleId;
  std::shared_ptr<QXBTRuleTags> tags;
};

bool findFiring(const QXMethodDataRuleTable& table, const char* FQM, const char* value, int type, Firing* out) {
  const auto it = table.rules.find(std::string_view(FQM));
  if (it == table.rules.end() || it->second.argumentType != type) return false;
  const methodDataBtRule_t& rule = it->second;
  const QXBTValueKind kind = kindOf(type);
  const QXBTReportedValue reported(value);
  for (const methodDataValueConditions& c : rule.conditions) {
    if (!qxbt_data_condition_holds(kind, kind != QXBTValueKind::Text, c, reported)) continue;
    qxbt_copy_text(out->btName, sizeof out->btName, c.btName);
    out->selfRuleId = rule.selfRuleId;
    out->parentRuleId = rule.parentRuleId;
    out->tags = rule.tags;
    return true;
  }
  return false;
}

}  // namespace

void releaseMethodDataRuleTable(void* table) { delete static_cast<QXMethodDataRuleTable*>(table); }

void parseMethodDataBtRule(QXMethodDataRuleTable** table, char* lineBuf) {
  if (!table || !lineBuf) return;
  if (!*table) *table = new (std::nothrow) QXMethodDataRuleTable{};
  if (!*table) return;
  char line[QX_BT_RULE_LINE_SIZE];
  std::snprintf(line, sizeof line, "%s", lineBuf);
  char* f[kMaxFields];
  const int n = qxlb_get_tokens_with_multi_delimiter(lineBuf, f, "|", kMaxFields);
  if (n < kMinFields) {
    logInvalid("", line);
    return;
  }
  methodDataBtRule_t rule;
  // The last field also carries the tags: copied before the conditions are split in place.
  rule.tags = qxbt_rule_tags_of(f[n - 1]);
  rule.FQM = f[kMethod];
  int flag = 0;
  if (!qxbt_read_rule_int(f[kArgumentFlag], &flag) || !qxbt_read_rule_int(f[kArgumentIndex], &rule.argumentIDx) ||
      !qxbt_read_rule_int(f[kArgumentType], &rule.argumentType) ||
      (n > kSelfId && !readRuleId(f[kSelfId], &rule.selfRuleId)) ||
      (n > kParentId && !readRuleId(f[kParentId], &rule.parentRuleId))) {
    logInvalid("", line);
    return;
  }
  rule.isMethodArgumentEnabled = flag > 0 ? flag : 0;
  if (!qxbt_parse_conditions(f[kConditions], QXBTSpacedPiece::Skip, &rule.conditions)) {
    logInvalid(" condition value", line);
    return;
  }
  rule.conditionCount = static_cast<int>(rule.conditions.size());
  std::string key = rule.FQM;
  (*table)->rules.insert_or_assign(std::move(key), std::move(rule));
}

void free_methodbasedBTHash() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  QXBTReadSection reading;
  if (QXBTRuleStore* store = app->config.rule_store.load(std::memory_order_seq_cst))
    qxbt_retire(store->method_rules.exchange(nullptr, std::memory_order_seq_cst), releaseMethodDataRuleTable);
}

void checkForBtOverride(QXPerThreadData_t* qxTD, int currPID) {
  BTObject* bt = qxTD ? qxTD->tlBTObj : nullptr;
  if (!bt) return;
  const int prev = bt->prevPID.load(std::memory_order_relaxed);
  if (currPID != prev && prev != 0) return;
  const int self = bt->selfID.load(std::memory_order_relaxed);
  bt->prevPID.store(self, std::memory_order_relaxed);
  if (currPID == self) bt->isBTOverride.store(1, std::memory_order_relaxed);
}

namespace {

// The policy step, with the name in a writable BT-name buffer; the caller
// holds the transaction's updateBTLock. The BT switched to, or null.
BTObject* switchAsPolicyAllows(QXPerThreadData_t* qxTD, char* btName) {
  const QXSys_t* sys = qxCurrentSys();
  if (!sys) return nullptr;
  const BTObject* bt = qxTD->tlBTObj;
  const bool chained = bt && bt->parentID.load(std::memory_order_relaxed) > 0 &&
                       bt->isBTOverride.load(std::memory_order_relaxed) == 1;
  const bool overridden = (qxTD->bitFlags & QX_BT_OVERRIDDEN_FLAG) != 0;
  const int policy = sys->btRuleOverriedPolicy.load(std::memory_order_relaxed);
  const bool allowed = policy == 1 || (policy == 2 && !overridden) || chained;
  if (!allowed) return nullptr;
  qxTD->bitFlags |= QX_BT_OVERRIDDEN_FLAG;
  BTObject* obj = updateBTObject(btName);
  if (obj) qxTD->tlBTObj = obj;
  return obj;
}

}  // namespace

void checkPolicyToUpdateBtObject(QXPerThreadData_t* qxTD, const char* btName) {
  if (!qxTD || !btName || !btName[0]) return;
  char name[QX_BT_NAME_SIZE];
  qxbt_copy_text(name, sizeof name, btName);
  QXMutexGuard holding(qxTD->updateBTLock);
  switchAsPolicyAllows(qxTD, name);
}

extern "C" QX_EXPORT void BtMethodInvoked(qxBTHandle qxTD, const char* FQM, const char* value, int type) {
  if (!qxTD || !FQM || !FQM[0] || !value || !value[0]) {
    QX_LOG("BT_MON", "Error", "Error : Invalid agruments passed.");
    return;
  }
  QXStateHold hold(qxAcquireState(qxTD));
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!hold.state || !app) return;
  Firing firing;
  {
    QXBTReadSection reading;
    const QXBTRuleStore* store = qxbt_current_rule_store(app);
    const QXMethodDataRuleTable* table = store ? store->method_rules.load(std::memory_order_seq_cst) : nullptr;
    if (!table) {
      QX_LOG("BT_MON", "Error", "Error : methodBasedBtHash is null.");
      return;
    }
    if (!findFiring(*table, FQM, value, type, &firing)) return;
  }
  QXPerThreadData_t* state = hold.state;
  const BTObject* switched = nullptr;
  {
    QXMutexGuard holding(state->updateBTLock);
    if (!state->tlBTObj) return;
    checkForBtOverride(state, firing.parentRuleId);
    if (firing.btName[0]) switched = switchAsPolicyAllows(state, firing.btName);
    if (BTObject* bt = state->tlBTObj) {
      bt->selfID.store(firing.selfRuleId, std::memory_order_relaxed);
      bt->parentID.store(firing.parentRuleId, std::memory_order_relaxed);
    }
  }
  if (switched) qxbt_give_rule_tags(firing.tags.get(), switched->bt_id);
}

void iterate_method_base_bt_hash() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  QXBTReadSection reading;
  const QXBTRuleStore* store = qxbt_current_rule_store(app);
  const QXMethodDataRuleTable* table = store ? store->method_rules.load(std::memory_order_seq_cst) : nullptr;
  if (!table) return;
  QX_BT_LOG(0, "Info", "hash count = %d", static_cast<int>(table->rules.size()));
  for (const auto& [key, rule] : table->rules) QX_BT_LOG(0, "Info", "key = %s,  value = %p", key.c_str(), &rule);
}
