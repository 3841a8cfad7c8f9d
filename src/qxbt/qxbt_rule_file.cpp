/*
 * Turns the text of a rule file into a new rule store and puts it in force with one pointer
 * exchange. A first pass over the lines reads the settings and the simpler rule kinds and notes
 * whether pattern or global lines exist. Pattern lines are read next, and the custom keywords and
 * the global line count only when no pattern line was accepted. The replaced store is retired
 * rather than deleted, because a naming step may still be reading it. The threshold reader follows
 * the same plan with a table of its own, and getBTHeader searches the header patterns of a store.
 */
#include "qxbt/qxbt_rule_file.h"

#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "bt/QXBTManager.h"
#include "bt/QXBTMonitor.h"
#include "qx_agent.h"
#include "qxbt/QXBTObject.h"
#include "qxbt/qxbt_read_section.h"
#include "qxbt/qxbt_rule_parser.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"

namespace {

constexpr int kLineSize = QX_BT_RULE_LINE_SIZE;  // 1,023 characters and the terminator
constexpr int kMaxFields = 64;
constexpr int kPatternSize = 256;
constexpr int kHeaderListSize = 4096;
// 2,048 pairs of one character and the 2,047 separators between them fill exactly the 4,095
// characters that a decoded header list can hold.
constexpr int kMaxHeaderPairs = 2048;
constexpr const char* kOthers = "Others";

// Positions in a pattern line split at '|', with the kind at 0. The tag list has no fixed
// position: it is whatever field comes last.
enum PatternField {
  kName = 1, kId, kMatchType, kPattern, kExcludeMode, kPatternMode, kParameter, kMethod, kHeader,
  kSelfRuleId = 12, kParentRuleId
};

long long readLong(const char* text) { return std::strtoll(text, nullptr, 10); }

// Clamps instead of cutting off high bits: 3000000000 gives 2147483647, not a negative number.
// Text without leading digits gives 0.
int readInt(const char* text) {
  const long long v = readLong(text);
  return static_cast<int>(v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : v);
}

// One-byte fields of a pattern line are taken modulo 256.
int readByte(const char* text) { return static_cast<int>(static_cast<unsigned long long>(readLong(text)) & 0xff); }

// "-" gives -1, which stays distinct from the 0 that parse_pattern_rule uses when the line is too
// short to have the field.
int ruleIdOf(const char* text) { return std::strcmp(text, "-") == 0 ? -1 : readInt(text); }

// Calls `apply` with every line of `text` in a writable 1,024-byte buffer. A
// line longer than 1,023 characters would be cut into a different rule: it
// is skipped.
template <typename F>
void forEachLine(const char* text, F apply) {
  // A null text becomes an empty view, so `apply` is not called at all.
  std::string_view rest(text ? text : "");
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    // Without a line feed `lf` is npos and substr takes all that is left, so a last line without a
    // line end is still read.
    const std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (line.size() >= static_cast<size_t>(kLineSize)) {
      QX_CTRL_LOG(0, "Error", "Rule line of %zu characters is longer than %d, skipped", line.size(), kLineSize - 1);
      continue;
    }
    // The parsers split their line in place, so each call gets a fresh copy and the file text
    // stays whole for the later passes. Pointers into the buffer end with the call.
    char buffer[kLineSize];
    std::memcpy(buffer, line.data(), line.size());
    buffer[line.size()] = '\0';
    apply(buffer);
  }
}

// Takes void* because qxbt_retire gets it as the release function; a failed read also calls it
// directly on a store that was never published. The tables held by plain pointer or as C
// structures are released by hand before delete runs the member destructors. The BT objects in
// by_id are not released here.
void releaseStore(void* block) {
  auto* store = static_cast<QXBTRuleStore*>(block);
  qxlb_state_machine_free(&store->stateMachine);
  qxlb_state_machine_free_for_header(&store->stateMachineHeader);
  releaseMethodDataRuleTable(store->method_rules.load(std::memory_order_seq_cst));
  releaseHttpBodyRuleTable(store->body_rules);
  delete store;
}

// Grows the index just far enough and fills the gap with null: id 5 on a table of two entries
// makes it six long. Readers must therefore expect null entries. A second object for the same id
// replaces the first.
void bindId(QXBTRuleStore* store, int id, BTObject* obj) {
  if (!obj || id < 1) return;
  if (store->by_id.size() <= static_cast<size_t>(id)) store->by_id.resize(static_cast<size_t>(id) + 1, nullptr);
  store->by_id[static_cast<size_t>(id)] = obj;
}

// The lock is held for the whole lookup in the configuration map. Without a lock object the result
// is null, which bindId ignores, so the id stays unbound.
BTObject* configureBT(QXProxyInstance_t* app, const char* name, int id, int selfRuleId, int parentRuleId) {
  if (!app->manager.bt_obj_map_lock) return nullptr;
  QXMutexGuard holding(app->manager.bt_obj_map_lock);
  return find_bt_obj_in_config_map(name, id, app->allSlow, app->allVerySlow, selfRuleId, parentRuleId);
}

// The first accepted pattern line of a read sets up the URL table and "Others".
bool startPatternTables(QXProxyInstance_t* app, QXBTRuleStore* store) {
  if (qxlb_state_machine_init(&store->stateMachine, app->maxStates) != 0) {
    QX_CTRL_LOG(0, "Error", "No memory for the URL pattern table");
    return false;
  }
  bindId(store, QX_BT_OTHERS_ID, configureBT(app, kOthers, QX_BT_OTHERS_ID, 0, 0));
  return true;
}

// The header table is set up only when the first header pattern arrives. Until then max_state is
// 0, and getBTHeader takes that as "no header patterns" and leaves the URL result alone.
bool addHeaderPattern(QXProxyInstance_t* app, QXBTRuleStore* store, const char* header, int id, int matchType) {
  qxlbStateMachineforHeader* table = &store->stateMachineHeader;
  if (table->max_state == 0 && qxlb_state_machine_init_for_header(table, app->maxStates) != 0) return false;
  return qxlb_state_machine_add_for_header(table, header, static_cast<int>(std::strlen(header)), id, matchType) == 0;
}

// Any text that begins with '-' counts as no header, as do an empty field and "NA". The count is
// tested first because a short line has no entry at this position.
bool headerGiven(int n, char** f) {
  if (n < kHeader + 1) return false;
  const char* h = f[kHeader];
  return h[0] && h[0] != '-' && std::strcmp(h, "NA") != 0;
}

// Announces the BTs of a published pattern store that no record 7 named yet.
void announce(const QXBTRuleStore* store) {
  for (size_t id = 1; id < store->by_id.size(); ++id) {
    BTObject* obj = store->by_id[id];
    // The mark sits on the BT object and not in the store, so an object that is bound again by a
    // later read is not announced twice.
    if (!obj || obj->is_meta_data_dumped) continue;
    dumpBtMetaData(obj->bt_name, static_cast<int>(id));
    obj->is_meta_data_dumped = 1;
  }
}

}  // namespace

// Unlike announce, this neither looks at the mark nor sets it: a new connection needs the records
// even for BTs announced before.
void qxbt_announce_rule_store() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  // Must come before the store is loaded: it keeps a read that publishes meanwhile from releasing
  // the store during the walk.
  QXBTReadSection reading;
  const QXBTRuleStore* store = qxbt_current_rule_store(app);
  if (!store || store->bt_rule != QX_BT_RULE_PATTERN) return;
  for (size_t id = 1; id < store->by_id.size(); ++id)
    if (const BTObject* obj = store->by_id[id]) dumpBtMetaData(obj->bt_name, static_cast<int>(id));
}

namespace {

// The order matters. The BTs are announced before the exchange, so that record 7 goes out before
// naming can use the new store. Once the pointer is exchanged, the old store is handed over for
// later release and whatever is already free of readers is released.
void publish(QXProxyInstance_t* app, QXBTRuleStore* store) {
  if (store->bt_rule == QX_BT_RULE_PATTERN) announce(store);
  QXBTRuleStore* old = app->config.rule_store.exchange(store, std::memory_order_seq_cst);
  app->bt_rule.store(store ? store->bt_rule : 0, std::memory_order_seq_cst);
  qxbt_retire(old, releaseStore);
  qxbt_release_retired();
}

// Conversion stops at the first '|', so "10|a|b" gives 10. A blank line gives 0, which matches no
// kind.
int readKind(const char* line) { return readInt(line); }

// "Found" means that the first pass saw a line of the kind; "applied" means that a line of it was
// accepted. The choice between pattern and global naming rests on the second.
struct ReadFlags {
  bool rule_7_found = false, rule_1_found = false, rule_2_found = false, rule_7_applied = false,
       rule_1_applied = false;
  // Stays true until an accepted pattern line has set up the tables.
  bool init_state_machine = true;
  QXMethodDataRuleTable* method_rules = nullptr;  // published with the store
  std::vector<QXBTTagList> tags;  // the tag fields of pattern and response-header lines, applied at once
  std::string global_tags;        // the tag field of the global rule, applied with the others
};

// Kinds 1 and 7 are only noted here. A kind-5 line may stand below the pattern lines, and its size
// must be known before the tables are created; whether the global line counts is known only after
// the pattern lines are read.
void firstPass(QXProxyInstance_t* app, QXBTRuleStore* store, const char* text, ReadFlags& flags) {
  forEachLine(text, [&](char* line) {
    if (line[0] == '#') return;
    switch (readKind(line)) {
      case 1: flags.rule_1_found = true; break;
      case 2:
        parse_custom_rule(&store->custom_rule, line);
        flags.rule_2_found = true;
        break;
      case 3: parse_exclusion_rule(line); break;
      // This and the table size go straight to the instance and not into the store, so they hold
      // from here on even if the read is given up later.
      case 4: app->skipCount = parse_skip_character(line); break;
      case 5: app->maxStates = parse_max_state(line); break;
      case 7: flags.rule_7_found = true; break;
      case 8: parseMethodDataBtRule(&flags.method_rules, line); break;
      case 11: parseHttpBodyBtName(&store->body_rules, line, app->QXSys.maxHttpBodySize.load()); break;
      case 9: parseRespHeaderDataBtRule(&store->response_rules, line, &flags.tags); break;
      case 10: parseReqHeaderDataBtRule(&store->request_rules, line); break;
      default: break;
    }
  });
}

// One accepted line is enough to make the file a pattern file; refused lines are passed over.
void patternPass(QXBTRuleStore* store, const char* text, ReadFlags& flags) {
  forEachLine(text, [&](char* line) {
    if (std::strncmp(line, "7|", 2) == 0 &&
        parse_pattern_rule(store, line, &flags.init_state_machine, &flags.tags) == 0)
      flags.rule_7_applied = true;
  });
}

// The first global line wins and later ones are ignored.
void globalPass(QXBTRuleStore* store, const char* text, ReadFlags& flags) {
  forEachLine(text, [&](char* line) {
    if (flags.rule_1_applied || std::strncmp(line, "1|", 2) != 0) return;
    store->global_rule.reset(build_global_rule(line, &flags.global_tags));
    // The line is never null here, so null can only mean that memory ran out. Throwing leads to
    // the reader's single cleanup path.
    if (!store->global_rule) throw std::bad_alloc();
    flags.rule_1_applied = true;
  });
}

// A read without a global rule of its own keeps the one in force.
void keepGlobalRule(const QXProxyInstance_t* app, QXBTRuleStore* store) {
  // The rule is copied because the store that owns it is released after the new one is published;
  // the read section keeps it alive during the copy.
  QXBTReadSection reading;
  if (const QXBTGlobalRule* current = qxbt_global_rule_of(app, qxbt_current_rule_store(app)))
    store->global_rule.reset(new QXBTGlobalRule(*current));
}

}  // namespace

// A line without '|' leaves the setting at its current value.
int parse_skip_character(const char* line) {
  QXProxyInstance_t* app = qxCurrentInstance();
  const char* bar = line ? std::strchr(line, '|') : nullptr;
  if (!bar) return app ? app->skipCount : 0;
  return readInt(bar + 1);
}

int parse_max_state(const char* line) {
  QXProxyInstance_t* app = qxCurrentInstance();
  const char* bar = line ? std::strchr(line, '|') : nullptr;
  if (!bar) return app ? app->maxStates : QX_SM_DEFAULT_STATES;
  const int states = readInt(bar + 1);
  // Only the first size of the tables: they grow as patterns need. A larger value would allocate its
  // whole size in every column at once.
  if (states > QX_SM_MAX_INITIAL_STATES) {
    QX_CTRL_LOG(0, "Error", "Pattern table size %d is above %d, %d is used", states, QX_SM_MAX_INITIAL_STATES,
                QX_SM_MAX_INITIAL_STATES);
    return QX_SM_MAX_INITIAL_STATES;
  }
  return states;
}

// Kind-3 lines are recognised but have no effect on naming.
int parse_exclusion_rule(const char*) { return 0; }

// Splits `line` in place and returns 0 when the line counts as accepted, -1 when it is refused. A
// pattern that the table does not take is only logged: the line still counts and its BT is still
// bound.
int parse_pattern_rule(QXBTRuleStore* store, char* line, bool* init_state_machine, std::vector<QXBTTagList>* tags) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !store || !line || !init_state_machine) return -1;
  if (line[0] == '#') {
    QX_CTRL_LOG(0, "Info", "Returning found commented line = [%s]", line);
    return -1;
  }
  char* f[kMaxFields];
  const int n = qxlb_get_tokens_with_multi_delimiter(line, f, "|", kMaxFields);
  // Six fields reach up to the exclude mode at position 5, the last one read without a further
  // check.
  if (n < 6) {
    QX_LOG("CONTROL_THREAD", "Error", "Number of fields in BTRule File for pattern based is  < 6, hence BTname = others");
    return -1;
  }
  // An excluding line goes into the tables under -2 in place of its own id. Being negative, that
  // id is never bound to a BT.
  const int excludeMode = readByte(f[kExcludeMode]);
  const int id = excludeMode != 0 ? -2 : readInt(f[kId]);
  // bindId sizes its index by the id, so this limit also bounds the memory a single line can
  // claim.
  if (id > QX_BT_AGG_ARRAY_KEYWORD_MAX) {
    QX_CTRL_LOG(0, "Error", "Pattern rule id %d is above %d, line skipped", id, QX_BT_AGG_ARRAY_KEYWORD_MAX);
    return -1;
  }
  if (qxbt_keeps_bt_tags()) {
    // A line of id 0 gives its tags to BT 1; they are applied together once the lines are read.
    const int ownId = readInt(f[kId]);
    QXBTTagList own{ownId == 0 ? 1 : ownId, f[n - 1]};
    if (tags)
      tags->push_back(std::move(own));
    else
      qxReplaceBTTagLists({own});
  }
  // Only 1 selects the other match type; every other value counts as 0.
  const int matchType = readByte(f[kMatchType]) == 1 ? 1 : 0;
  char pattern[kPatternSize];
  std::snprintf(pattern, sizeof pattern, "%s", f[kPattern]);
  const char* method = "";
  int patternMode = 0;
  // With pattern "/shop" and parameter "id=5", modes 1 and 3 give "/shop*id=5*" and mode 2 gives
  // "/shop*"; any other mode keeps "/shop". The result is cut at 255 characters.
  if (n >= 8) {
    patternMode = readByte(f[kPatternMode]);
    // Modes 2 and 3 also read the method at position 8, which exists only from nine fields on.
    if ((patternMode == 2 || patternMode == 3) && n < 9) {
      QX_CTRL_LOG(0, "Error", "num_fields = %d is equal to 8 but less than 9", n);
      return -1;
    }
    if (patternMode == 1 || patternMode == 3)
      std::snprintf(pattern, sizeof pattern, "%s*%s*", f[kPattern], f[kParameter]);
    else if (patternMode == 2)
      std::snprintf(pattern, sizeof pattern, "%s*", f[kPattern]);
    if (patternMode == 2 || patternMode == 3) method = f[kMethod];
  }
  const char* header = headerGiven(n, f) ? f[kHeader] : "";
  const int selfRuleId = n >= 13 ? ruleIdOf(f[kSelfRuleId]) : 0;
  const int parentRuleId = n >= 14 ? ruleIdOf(f[kParentRuleId]) : 0;

  // Reached only by a line that passed the checks, so a file whose pattern lines are all refused
  // creates no tables and can still fall back to its global line. If the setup fails the flag
  // stays true and the next line tries again.
  if (*init_state_machine) {
    if (!startPatternTables(app, store)) return -1;
    *init_state_machine = false;
  }
  if (qxlb_state_machine_add(&store->stateMachine, pattern, static_cast<int>(std::strlen(pattern)), method,
                             static_cast<int>(std::strlen(method)), id, matchType, patternMode) != 0)
    QX_CTRL_LOG(0, "Error", "Pattern of rule id %d not added: empty or not printable", id);
  if (header[0] && !addHeaderPattern(app, store, header, id, matchType))
    QX_CTRL_LOG(0, "Error", "Header pattern of rule id %d not added", id);
  // Id 0 and the excluding -2 get no BT. A line with id 1 takes the entry that "Others" was given
  // when the tables were set up.
  if (id > 0) bindId(store, id, configureBT(app, f[kName], id, selfRuleId, parentRuleId));
  return 0;
}

// Returns 0 on failure too; callers learn of a failed read only from the log. The order of the
// steps below decides which kind of rule wins.
int qxbt_read_rule_file(const char* filedata) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return 0;
  auto* store = new (std::nothrow) QXBTRuleStore{};
  if (!store) {
    QX_CTRL_LOG(0, "Error", "No memory for the BT rule store; the rules in use stay");
    return 0;
  }
  ReadFlags flags;
  try {
    firstPass(app, store, filedata, flags);
    // From here on the store owns the kind-8 table. Before this line only `flags` holds it, and
    // the catch block relies on that difference.
    store->method_rules.store(flags.method_rules, std::memory_order_seq_cst);
    if (flags.rule_7_found) patternPass(store, filedata, flags);
    if (flags.rule_2_found && !flags.rule_7_applied)
      qxlb_init_automaton(&store->qx_trie_node, &store->custom_rule.lexicon);
    if (flags.rule_1_found && !flags.rule_7_applied) globalPass(store, filedata, flags);
    // The store gets a global rule in pattern mode as well: either the one just read or a copy of
    // the one in force.
    if (flags.rule_1_applied)
      apply_global_rule_tags(flags.global_tags);
    else
      keepGlobalRule(app, store);
    qxReplaceBTTagLists(flags.tags);
    store->bt_rule = flags.rule_7_applied ? QX_BT_RULE_PATTERN : flags.rule_1_applied ? 1 : 0;
  } catch (const std::bad_alloc&) {
    QX_CTRL_LOG(0, "Error", "No memory while reading the BT rule file; the rules in use stay");
    // If the first pass threw, the store does not hold the kind-8 table yet and it is released
    // here. Otherwise releaseStore does it, and releasing it here too would free it twice.
    if (!store->method_rules.load()) releaseMethodDataRuleTable(flags.method_rules);
    releaseStore(store);
    return 0;
  }
  QX_CTRL_LOG(0, "Info", "After btrule file parsing, applicable bt rule = %d.", store->bt_rule);
  // Comes last, so that a failure above leaves the published store as it was.
  publish(app, store);
  return 0;
}

// With a store published its own rule decides, even when that is null; the instance's rule counts
// only while there is no store.
const QXBTGlobalRule* qxbt_global_rule_of(const QXProxyInstance_t* app, const QXBTRuleStore* store) {
  return store ? store->global_rule.get() : instanceGlobalRule(app);
}

const QXBTGlobalRule* currentGlobalRule() {
  const QXProxyInstance_t* app = qxCurrentInstance();
  return qxbt_global_rule_of(app, qxbt_current_rule_store(app));
}

const QXBTRuleStore* qxbt_current_rule_store(const QXProxyInstance_t* app) {
  return app ? app->config.rule_store.load(std::memory_order_seq_cst) : nullptr;
}

// Only retires the store; a naming step that loaded it before the exchange may finish with it.
void qxbt_reset_rule_store(QXProxyInstance_t* app) {
  if (!app) return;
  qxbt_retire(app->config.rule_store.exchange(nullptr, std::memory_order_seq_cst), releaseStore);
}

// Named thresholds are gathered in a new table and handed over together at the end. An invalid
// line is logged and skipped, and the remaining lines still count.
int qxbt_read_threshold_file(const char* filedata) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!filedata || !filedata[0]) {
    QX_LOG("BT_MON", "Error", "File name is null or empty");
    return -1;
  }
  if (!app) return 0;
  auto* table = new (std::nothrow) QXBTThresholdTable{};
  if (!table) return 0;
  try {
    forEachLine(filedata, [&](char* line) {
      if (line[0] == '#') return;
      char* f[kMaxFields];
      const int n = qxlb_get_tokens_with_multi_delimiter(line, f, "|", kMaxFields);
      if (n != 3) {
        QX_BT_LOG(3, "Error", "Invalid threshold line = '%s', num_fields = %d", n > 0 ? f[0] : "", n);
        return;
      }
      const int slow = readInt(f[1]);
      const int verySlow = readInt(f[2]);
      if (slow < 1 || verySlow <= 0) {
        QX_BT_LOG(3, "Error", "Invalid value(s): slow '%d', very slow '%d'", slow, verySlow);
        return;
      }
      // The two limits must differ: "login|3000|3000" is refused, "login|3000|5000" is taken.
      if (slow >= verySlow) {
        QX_BT_LOG(3, "Error", "Invalid values: slow '%d' >= very slow '%d'", slow, verySlow);
        return;
      }
      // The name is compared without regard to case. These defaults go to the instance at once and
      // not into the table, so they hold even if the table is dropped later.
      if (strcasecmp(f[0], "ALL") == 0) {
        app->allSlow = slow;
        app->allVerySlow = verySlow;
        QX_BT_LOG(0, "Info", "Overwriting default values for all: slow '%d', very slow '%d'", slow, verySlow);
        return;
      }
      table->by_name[f[0]] = BTThreshold_t{slow, verySlow};
    });
  } catch (const std::bad_alloc&) {
    QX_BT_LOG(0, "Error", "No memory while reading the BT threshold file; the thresholds in use stay");
    delete table;
    return 0;
  }
  set_named_bt_thresholds(table);
  return 0;
}

// Returns BT_id unchanged when the store has no header patterns, -1 when there are patterns but
// the request has no header text, and 0 when no pair matches. The list is decoded first and then
// split at '&'; the first pair that yields a positive id decides.
int getBTHeader(const qxlbStateMachineforHeader* state_machine, const char* header, int len, int BT_id) {
  if (!state_machine || state_machine->max_state == 0) return BT_id;
  if (!header || len <= 0 || !header[0]) return -1;
  char decoded[kHeaderListSize];
  int out = 0;
  for (int i = 0; i < len && header[i] && out < kHeaderListSize - 1;) {
    // A '%' too close to the end to have two characters after it is copied as it stands, and so is
    // one whose decoding gives 0.
    if (header[i] == '%' && i + 2 < len) {
      if (char c = escapeURLDecoding(header, nullptr, i + 1)) {
        decoded[out++] = c;
        i += c == '|' ? 4 : 3;
        continue;
      }
    }
    decoded[out++] = header[i++];
  }
  decoded[out] = '\0';
  char* pairs[kMaxHeaderPairs];
  const int n = qxlb_get_tokens_with_multi_delimiter(decoded, pairs, "&", kMaxHeaderPairs);
  for (int i = 0; i < n; ++i) {
    const int id = qxlb_state_machine_get_for_header(state_machine, pairs[i], static_cast<int>(std::strlen(pairs[i])),
                                                     BT_id);
    // A negative id, such as the -2 of an excluding line, does not end the search; the next pair
    // is tried.
    if (id > 0) return id;
  }
  return 0;
}
