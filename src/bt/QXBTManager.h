// The BT registry of an instance: one BTObject per BT name, ids from 2
// upward ("Others", id 1, beyond the maximum), record 7 for every new BT,
// the BTs configured by pattern rules, and the tag maps.
//
// Naming a BT that exists takes no lock: the manager map is read through
// published tables. bt_obj_map_lock (nested) serialises every change of the
// two maps, the id counter and the creation of objects.
//
// Objects are never freed while the process lives: a transaction state may
// hold one across a rebuild of the registry. They stay on the kept list.
#pragma once

#include <apr_hash.h>
#include <apr_thread_mutex.h>

#include <atomic>
#include <string>
#include <unordered_map>

#include "qxbt/QXBTObject.h"
#include "qxbt/QXBTObjectMap.h"
#include "bt/QXBTRegistryRecord.h"

struct QXBTRuleStore;
struct QXProxyInstance_t;

// Sets a BT's thresholds; safe while other threads decide categories from them.
void setBTThreshold(BTObject* obj, int slow, int verySlow);

// A new zero-filled object: the name cut to 256 characters, the id when above 0, the thresholds.
// Null when memory is short. The caller owns it.
BTObject* make_new_bt_obj(const char* bt_name, int bt_id, int slow, int verySlow);

// Thresholds the threshold file gives BTs by name, kept for BTs made later.
struct QXBTThresholdTable {
  std::unordered_map<std::string, BTThreshold_t> by_name;
};

constexpr int QX_BT_DEFAULT_MAX_COUNT = 256;
constexpr int QX_BT_RULE_PATTERN = 7;  // bt_rule when pattern rules name requests

// What the layers above do when the registry changes, registered at start-up: a BT was added or
// bound again (the BT monitor makes its aggregate ready); while the registry is made anew, the rule
// store is emptied and the default global rule applied; once it is, the BT monitor starts again.
// Unregistered, nothing.
struct QXBTRegistryHooks {
  void (*btAdded)(BTObject* bt);
  void (*rebuilt)();
  void (*resetRuleStore)(QXProxyInstance_t* app);
  int (*applyGlobalRule)(char* line);
};
// The table lives as long as the process.
void qxSetBTRegistryHooks(const QXBTRegistryHooks* hooks);

// Writes record 7 announcing a BT.
void dumpBtMetaData(const char* BtName, int BtId);
// Record 7 of a BT into `line` (`size` bytes, 1,024 holds every record); the line's length.
int qxFormatBtRecord(const char* BtName, int BtId, char* line, int size);

// Rebuilds the registry at a start-instrumentation command (control thread):
// ids start again at 2, the default tags are added and the default global
// rule applies.
void QXBTConfigModelInit();

// The BT of `bt_name` (a writable text of at least 7 bytes), created and
// announced with record 7 the first time. Past the id limit the text is
// replaced by "Others". Null for an empty name or when memory is short.
BTObject* updateBTObject(char* bt_name);

// The registered BT, or null. Caller holds bt_obj_map_lock or is inside a read section
// (qxbt_read_section.h).
BTObject* find_bt_obj_in_manager_map(const char* bt_name);
// What updateBTObject does when it finds the name registered, for a BT found by name before (the
// registry keeps its objects for the instance's life): renews its dynamic-diagnostics window.
// Returns `obj`. `app` is the calling thread's instance.
BTObject* updateKnownBTObject(const QXProxyInstance_t* app, BTObject* obj);

// Configures a BT from a pattern rule (a rule id, -2 for an exclusion) or the
// threshold file (-1) and registers it; null when bt_id is not above 0.
// Caller holds bt_obj_map_lock.
BTObject* find_bt_obj_in_config_map(const char* bt_name, int bt_id, int slow, int verySlow, int selfID,
                                    int parentID);

// Replaces the thresholds kept by BT name (taking `table`): every BT of a
// name in it takes its thresholds and keeps them over flowpath starts; the
// others follow the defaults again.
void set_named_bt_thresholds(QXBTThresholdTable* table);

// Stores `bt_obj` under a heap copy of `key` in `hash`. Caller holds bt_obj_map_lock.
void insert_in_hasmap(const char* key, BTObject* bt_obj, BTObjectMap* hash);

// Empties the manager map (its objects stay kept). Caller holds bt_obj_map_lock.
void free_BTObjMap();

void AddDefaultTag(const char* str);
void AddDefaultTags();
