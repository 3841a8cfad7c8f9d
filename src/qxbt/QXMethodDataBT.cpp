/*
 * Turns rule lines into a per-method table and applies the matching rule when the host reports a
 * method's value. Parsing fills the map and, for a method new to it, the index of pointers to the
 * map's nodes. A host call looks up the rule and its first condition that holds inside a read
 * section, takes what it needs into a Firing and leaves the section. Only then does it take the
 * transaction's updateBTLock to apply the override policy and store the rule ids. Tags are given
 * last, outside that lock.
 */
#include "qxbt/QXMethodDataBT.h"

#include <algorithm>
#include <climits>
#include <cstdint>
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

// Field 0 is the line's kind, so the named fields start at 1. The two rule ids may be missing,
// which leaves six fields as the least.
constexpr int kMaxFields = 8;
constexpr int kMinFields = 6;
enum Field { kMethod = 1, kArgumentFlag, kArgumentIndex, kArgumentType, kConditions, kSelfId, kParentId };

constexpr QXBTValueKind kKindOfType[] = {QXBTValueKind::Number, QXBTValueKind::Text, QXBTValueKind::Flag,
                                         QXBTValueKind::Character};

// The parser here does not check the type's range, so a type outside 0 to 3 gives None instead of
// reading past the table.
QXBTValueKind kindOf(int type) {
  return type >= 0 && type < static_cast<int>(std::size(kKindOfType)) ? kKindOfType[type] : QXBTValueKind::None;
}

void logInvalid(const char* what, const char* line) {
  QX_LOG("BT_MON", "Info", "parseMethodDataBtRule method ... Invalid rule%s. line [%s]", what, line);
}

// A dash is read as -1, which fails the parentID > 0 test that chaining needs.
bool readRuleId(const char* text, int* out) {
  if (std::strcmp(text, "-") == 0) {
    *out = -1;
    return true;
  }
  return qxbt_read_rule_int(text, out);
}

// What the firing of one condition needs once the read section is left: the BT when the registry
// has it, else its name.
struct Firing {
  // Null while `named` is set means the lookup did not find the BT; only then is btName filled.
  BTObject* registered = nullptr;
  bool named = false;  // the condition gives a BT name
  char btName[QX_BT_NAME_SIZE];
  int selfRuleId;
  int parentRuleId;
  // Shared ownership keeps the list alive even if the rule table is released after the read
  // section.
  std::shared_ptr<QXBTRuleTags> tags;
};

// The index's hash of a method name: eight bytes a step, mixed by multiplication. Only the index
// uses it; the map keeps its own.
size_t indexHash(std::string_view name) {
  constexpr uint64_t kMix = 0x9E3779B97F4A7C15ull;
  uint64_t h = name.size() * kMix;
  size_t i = 0;
  // A name of 11 bytes takes one step over bytes 0 to 7, and the tail then reads bytes 3 to 10. A
  // name under eight bytes takes no step and packs its bytes into the tail.
  for (; i + 8 <= name.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, name.data() + i, 8);
    h = (h ^ word) * kMix;
    h ^= h >> 29;
  }
  uint64_t tail = 0;
  if (name.size() >= 8)
    std::memcpy(&tail, name.data() + name.size() - 8, 8);  // the last eight, overlapping the steps
  else
    for (; i < name.size(); ++i) tail = (tail << 8) | static_cast<unsigned char>(name[i]);
  h = (h ^ tail) * kMix;
  // The index picks a slot by the low bits, so the high half is folded into them.
  return static_cast<size_t>(h ^ (h >> 32));
}

// Whether two method names are the same, compared eight bytes a step (the names are short).
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Below eight bytes the final eight-byte load would start before the name.
  if (a.size() < 8) return a == b;
  uint64_t x, y;
  // The strict bound leaves the last eight bytes to the load after the loop: at size 16 the loop
  // compares bytes 0 to 7 and the final pair 8 to 15.
  for (size_t i = 0; i + 8 < a.size(); i += 8) {
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) return false;
  }
  std::memcpy(&x, a.data() + a.size() - 8, 8);  // the last eight, overlapping the steps
  std::memcpy(&y, b.data() + b.size() - 8, 8);
  return x == y;
}

// Linear probing: the index must have a free slot or the search would not end. With 16 slots a
// hash of 31 starts at slot 15 and, if that is taken, wraps to slot 0.
void placeInIndex(std::vector<QXMethodDataSlot>& index, QXMethodDataSlot slot) {
  const size_t mask = index.size() - 1;
  size_t i = slot.hash & mask;
  while (index[i].rule) i = (i + 1) & mask;
  index[i] = slot;
}

// Indexes a rule new to the table, doubling the index to keep it at most half full.
void indexRule(QXMethodDataRuleTable* table, const methodDataBtRule_t* rule) {
  // The new rule is already in the map and counts here: the first rule makes 16 slots, eight rules
  // fit, and the ninth (18 > 16) doubles them to 32.
  if ((table->rules.size() * 2) > table->index.size()) {
    std::vector<QXMethodDataSlot> grown(std::max<size_t>(16, table->index.size() * 2));
    for (const QXMethodDataSlot& slot : table->index)
      if (slot.rule) placeInIndex(grown, slot);
    table->index.swap(grown);
  }
  // The pointer stays valid as the map grows, since an unordered_map rehash does not move its
  // elements.
  placeInIndex(table->index, QXMethodDataSlot{indexHash(rule->FQM), rule});
}

// The condition's BT: known from an earlier switch, or found registered now and kept for the next.
BTObject* registeredBT(const methodDataBtRule_t& rule, size_t condition) {
  std::atomic<BTObject*>& kept = rule.registered[condition];
  BTObject* obj = kept.load(std::memory_order_acquire);
  if (obj) return obj;
  obj = find_bt_obj_in_manager_map(rule.conditions[condition].btName.c_str());
  // A miss is not kept, so a BT registered later can still be found by a following call.
  if (obj) kept.store(obj, std::memory_order_release);
  return obj;
}

// Must run inside the caller's read section, because it follows pointers into the table. It
// returns false when the method has no rule, the reported type differs from the rule's, or no
// condition holds.
bool findFiring(const QXMethodDataRuleTable& table, const char* FQM, const char* value, int type, Firing* out) {
  const methodDataBtRule_t* rule = findMethodDataRule(table, FQM);
  if (!rule || rule->argumentType != type) return false;
  const QXBTValueKind kind = kindOf(type);
  const size_t i = qxbt_first_holding_condition(kind, kind != QXBTValueKind::Text, rule->conditions, value);
  if (i == rule->conditions.size()) return false;
  const methodDataValueConditions& c = rule->conditions[i];
  out->named = !c.btName.empty();
  if (out->named) out->registered = registeredBT(*rule, i);
  // The rule's own string may go with the table once the read section ends, so the name is copied
  // out.
  if (out->named && !out->registered) qxbt_copy_text(out->btName, sizeof out->btName, c.btName);
  out->selfRuleId = rule->selfRuleId;
  out->parentRuleId = rule->parentRuleId;
  // The list is kept past the read section only while the BT may still lack it.
  if (rule->tags && (!out->registered || !qxbt_rule_tags_given(rule->tags.get(), out->registered->bt_id)))
    out->tags = rule->tags;
  return true;
}

}  // namespace

void releaseMethodDataRuleTable(void* table) { delete static_cast<QXMethodDataRuleTable*>(table); }

const methodDataBtRule_t* findMethodDataRule(const QXMethodDataRuleTable& table, std::string_view FQM) {
  // With no slots there is nothing to probe, and a mask made from size 0 would have all bits set.
  if (table.index.empty()) return nullptr;
  const size_t hash = indexHash(FQM);
  const size_t mask = table.index.size() - 1;
  // An empty slot ends the probe, and an index at most half full is sure to have one.
  for (size_t i = hash & mask; table.index[i].rule; i = (i + 1) & mask) {
    const QXMethodDataSlot& slot = table.index[i];
    if (slot.hash == hash && sameName(slot.rule->FQM, FQM)) return slot.rule;
  }
  return nullptr;
}

void parseMethodDataBtRule(QXMethodDataRuleTable** table, char* lineBuf) {
  if (!table || !lineBuf) return;
  if (!*table) *table = new (std::nothrow) QXMethodDataRuleTable{};
  if (!*table) return;
  char line[QX_BT_RULE_LINE_SIZE];
  // The tokenizer splits lineBuf in place, so the log messages need this copy of the whole line.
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
  // The ids are read only when their fields are present. With six fields both stay 0, unlike the
  // -1 of a dash.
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
  // One pointer per parsed condition, at the same index. The trailing parentheses start them at
  // null, which registeredBT takes as not found yet.
  rule.registered.reset(new std::atomic<BTObject*>[rule.conditions.size()]());
  std::string key = rule.FQM;
  // A rule for a method already in the table takes its node: the index keeps pointing at it.
  const auto [at, added] = (*table)->rules.insert_or_assign(std::move(key), std::move(rule));
  if (added) indexRule(*table, &at->second);
}

// The exchange hands the table to one caller alone, so it is retired once, and calls that load the
// pointer afterwards see null.
void free_methodbasedBTHash() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  QXBTReadSection reading;
  if (QXBTRuleStore* store = app->config.rule_store.load(std::memory_order_seq_cst))
    qxbt_retire(store->method_rules.exchange(nullptr, std::memory_order_seq_cst), releaseMethodDataRuleTable);
}

// A BT whose prevPID is neither 0 nor `currPID` is left as it is. With prevPID 0 and selfID 10, a
// rule with parent id 10 sets prevPID to 10 and marks the override; one with parent id 7 sets only
// prevPID.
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

// The policy step, to `known` or else the BT of the name in a writable BT-name buffer; the caller
// holds the transaction's updateBTLock. The BT switched to, or null.
BTObject* switchAsPolicyAllows(const QXProxyInstance_t* app, QXPerThreadData_t* qxTD, BTObject* known, char* btName) {
  if (!app) return nullptr;
  const BTObject* bt = qxTD->tlBTObj;
  const bool chained = bt && bt->parentID.load(std::memory_order_relaxed) > 0 &&
                       bt->isBTOverride.load(std::memory_order_relaxed) == 1;
  const bool overridden = (qxTD->bitFlags & QX_BT_OVERRIDDEN_FLAG) != 0;
  const int policy = app->QXSys.btRuleOverriedPolicy.load(std::memory_order_relaxed);
  // Policy 1 allows each switch, policy 2 one until the flag is cleared, and a chained BT is let
  // through under any policy.
  const bool allowed = policy == 1 || (policy == 2 && !overridden) || chained;
  if (!allowed) return nullptr;
  // Set before the update, so an attempt that yields no BT also uses up the one switch of policy
  // 2.
  qxTD->bitFlags |= QX_BT_OVERRIDDEN_FLAG;
  BTObject* obj = known ? updateKnownBTObject(app, known) : updateBTObject(btName);
  if (obj) qxTD->tlBTObj = obj;
  return obj;
}

}  // namespace

void checkPolicyToUpdateBtObject(QXPerThreadData_t* qxTD, const char* btName) {
  if (!qxTD || !btName || !btName[0]) return;
  char name[QX_BT_NAME_SIZE];
  qxbt_copy_text(name, sizeof name, btName);
  QXMutexGuard holding(qxTD->updateBTLock);
  switchAsPolicyAllows(qxCurrentInstance(), qxTD, nullptr, name);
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
    // The section ends with this block, before the mutex is taken, so waiting for the lock does
    // not hold back the release of a retired table.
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
    // Must come before the ids are stored below: it compares the parent id with the selfID left by
    // the previous firing.
    checkForBtOverride(state, firing.parentRuleId);
    if (firing.named) switched = switchAsPolicyAllows(app, state, firing.registered, firing.btName);
    // Read again, because the switch may have replaced the BT. The ids are stored even when the
    // policy refused the switch or the condition names no BT.
    if (BTObject* bt = state->tlBTObj) {
      bt->selfID.store(firing.selfRuleId, std::memory_order_relaxed);
      bt->parentID.store(firing.parentRuleId, std::memory_order_relaxed);
    }
  }
  // Tags go only to a BT that was really switched to.
  if (switched && firing.tags) qxbt_give_rule_tags(firing.tags.get(), switched->bt_id);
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
