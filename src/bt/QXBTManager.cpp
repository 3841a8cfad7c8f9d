#include "bt/QXBTManager.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "QXDataPool.h"
#include "QXInstance.h"
#include "qxlb_codec.h"
#include "qxbt/QXBTObject.h"
#include "qxbt/qxbt_read_section.h"
#include "qxbt/qxbt_rule_file.h"
#include "qxbt/qxbt_rule_parser.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"

BTObject* make_new_bt_obj(const char* bt_name, int bt_id, int slow, int verySlow) {
  auto* obj = new (std::nothrow) BTObject{};
  if (!obj) return nullptr;
  std::snprintf(obj->bt_name_text, sizeof obj->bt_name_text, "%s", bt_name ? bt_name : "");
  obj->bt_name = obj->bt_name_text;
  if (bt_id > 0) obj->bt_id = bt_id;
  obj->bt_threshold = {slow, verySlow};
  return obj;
}

void setBTThreshold(BTObject* obj, int slow, int verySlow) {
  if (!obj) return;
  std::atomic_ref<int>(obj->bt_threshold.slow).store(slow, std::memory_order_relaxed);
  std::atomic_ref<int>(obj->bt_threshold.very_slow).store(verySlow, std::memory_order_relaxed);
}

namespace {

// 1,024 bytes hold every record 7.
constexpr int kBtRecordSize = 1024;

std::atomic<const QXBTRegistryHooks*> gRegistryHooks{nullptr};

template <auto Hook, class... Args>
void runRegistryHook(Args... args) {
  const QXBTRegistryHooks* hooks = gRegistryHooks.load(std::memory_order_acquire);
  if (hooks && hooks->*Hook) (hooks->*Hook)(args...);
}

constexpr const char* kOthers = "Others";
constexpr const char* kDefaultTags[] = {"Host=localhost", "OS=Linux", "application=Common", "Technology=Php"};

// While a dynamic-diagnostics session runs, every naming of a BT renews its window.
void stampAIWindow(const QXProxyInstance_t* app, BTObject* obj) {
  const QXDynamicSettings_t& dd = app->qxDynamicSettings;
  if (dd.enableDDAI.load(std::memory_order_relaxed) != 1) return;
  // The session length is kept in milliseconds, the BT's window in seconds.
  const long long window = dd.ddAIInterval.load(std::memory_order_relaxed) / 1000;
  const long long now = my_gettimeofday() / 1000;
  obj->bt_startTime.store(now, std::memory_order_relaxed);
  obj->dd_IntervalTime.store(window, std::memory_order_relaxed);
  obj->bt_endTime.store(now + window, std::memory_order_relaxed);
  obj->AIFlag.store(1, std::memory_order_relaxed);
}

// The thresholds the file names `name` with, else slow/verySlow. Caller holds bt_obj_map_lock.
void giveThresholds(const QXProxyInstance_t* app, BTObject* obj, int slow, int verySlow) {
  const QXBTThresholdTable* table = app->config.thresholds;
  const BTThreshold_t* named = nullptr;
  if (table) {
    if (auto it = table->by_name.find(obj->bt_name); it != table->by_name.end()) named = &it->second;
  }
  const bool own = named != nullptr;
  if (own) {
    slow = named->slow;
    verySlow = named->very_slow;
  }
  setBTThreshold(obj, slow, verySlow);
  obj->own_threshold.store(own ? 1 : 0, std::memory_order_relaxed);
}

// A new object on the registry's kept list. Caller holds bt_obj_map_lock.
BTObject* makeKeptObject(QXProxyInstance_t* app, const char* name, int id, int slow, int verySlow) {
  BTObject* obj = make_new_bt_obj(name, id, slow, verySlow);
  if (!obj) return nullptr;
  giveThresholds(app, obj, slow, verySlow);
  obj->kept_next = app->manager.kept;
  app->manager.kept = obj;
  return obj;
}

bool testRunLive(const QXProxyInstance_t* app) {
  return app->server.testRunRunning == 1 && app->QXBCISetting.data_thread_running == 1;
}

// Every id naming may give out is taken: a new name becomes "Others".
bool registryFull(const QXProxyInstance_t* app) {
  return app->config.total_bt_count.load(std::memory_order_relaxed) >=
         app->config.max_bt_count.load(std::memory_order_relaxed);
}

// The name a full registry gives a request instead of its own, written over it.
void renameToOthers(const QXProxyInstance_t* app, char* bt_name) {
  QX_BT_LOG(2, "Info", "max_bt_count '%d' reached, assiging id '%d' to Others",
            app->config.max_bt_count.load(std::memory_order_relaxed), QX_BT_OTHERS_ID);
  std::memcpy(bt_name, kOthers, std::strlen(kOthers) + 1);
}

// "Others" of a full registry, found without the registry's lock; null when the registry has room or
// "Others" is not registered yet. Inside a read section.
BTObject* othersOfAFullRegistry(const QXProxyInstance_t* app, char* bt_name) {
  if (!registryFull(app)) return nullptr;
  BTObject* others = bt_obj_map_find(&app->manager.bt_obj_map, kOthers);
  if (others) renameToOthers(app, bt_name);
  return others;
}

// Steps of naming that change the registry. Caller holds bt_obj_map_lock.
BTObject* registerBT(QXProxyInstance_t* app, char* bt_name) {
  BTObjectMap* names = &app->manager.bt_obj_map;
  if (BTObject* obj = bt_obj_map_find(names, bt_name)) {
    stampAIWindow(app, obj);
    return obj;
  }
  const bool full = registryFull(app);
  if (full) {
    renameToOthers(app, bt_name);
    if (BTObject* others = bt_obj_map_find(names, bt_name)) return others;
  }
  const int id = full ? QX_BT_OTHERS_ID : app->config.total_bt_count.load(std::memory_order_relaxed) + 1;
  // The id is given only once its record 7 is in the pool; a name whose announcement the pool refused
  // gets no BT, and its next request names it again.
  char record[kBtRecordSize];
  if (!qxDumpAnnouncement(record, qxFormatBtRecord(bt_name, id, record, sizeof record))) return nullptr;
  if (!full) ++app->config.total_bt_count;
  BTObject* obj = makeKeptObject(app, bt_name, id, app->allSlow, app->allVerySlow);
  if (!obj || bt_obj_map_put(names, bt_name, obj) != 0) return nullptr;
  runRegistryHook<&QXBTRegistryHooks::btAdded>(obj);
  obj->is_meta_data_dumped = 1;
  return obj;
}

void createTagMaps(QXProxyInstance_t* app) {
  QXBTTagManager& tags = app->tagManager;
  if (!tags.tag_obj_map) tags.tag_obj_map = qxCreateInstanceMap(app);
  AddDefaultTags();
  if (!tags.bt_tag_obj_map) tags.bt_tag_obj_map = qxCreateInstanceMap(app);
}

void applyDefaultGlobalRule() {
  char line[QX_BT_RULE_LINE_SIZE];
  std::snprintf(line, sizeof line, "%s", QX_BT_DEFAULT_GLOBAL_RULE);
  runRegistryHook<&QXBTRegistryHooks::applyGlobalRule>(line);
}

}  // namespace

void qxSetBTRegistryHooks(const QXBTRegistryHooks* hooks) { gRegistryHooks.store(hooks, std::memory_order_release); }

void QXBTConfigModelInit() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  qxEnsureInstanceMutex(app, &app->manager.bt_obj_map_lock);
  qxEnsureInstanceMutex(app, &app->tagManager.tag_obj_map_lock);
  qxEnsureInstanceMutex(app, &app->tagManager.bt_tag_obj_map_lock);
  {
    // Requests may be named while the registry is rebuilt: the maps change under its lock.
    QXMutexGuard holding(app->manager.bt_obj_map_lock);
    app->config.max_bt_count.store(QX_BT_DEFAULT_MAX_COUNT, std::memory_order_relaxed);
    app->config.total_bt_count = 1;
    qxbt_retire(bt_obj_map_detach(&app->manager.bt_obj_map), bt_obj_map_release);
    qxbt_retire(bt_obj_map_detach(&app->config.bt_obj_map), bt_obj_map_release);
    delete app->config.thresholds;
    app->config.thresholds = nullptr;
  }
  runRegistryHook<&QXBTRegistryHooks::resetRuleStore>(app);
  createTagMaps(app);
  // The rule store starts empty; rule and threshold files come with the command's keywords.
  app->bt_rule.store(0, std::memory_order_release);
  applyDefaultGlobalRule();
  qxbt_release_retired();
  runRegistryHook<&QXBTRegistryHooks::rebuilt>();
}

BTObject* updateBTObject(char* bt_name) {
  QXProxyInstance_t* app = qxCurrentInstance();
  // An empty name gets no BT and must not use up an id that a real BT needs.
  if (!app || !bt_name || !bt_name[0]) return nullptr;
  BTObject* known = nullptr;
  {
    QXBTReadSection reading;
    known = bt_obj_map_find(&app->manager.bt_obj_map, bt_name);
    // Once the registry is full, unknown names are many: they must not all queue for its lock.
    if (!known)
      if (BTObject* others = othersOfAFullRegistry(app, bt_name)) return others;
  }
  if (known) {
    stampAIWindow(app, known);
    return known;
  }
  if (!app->manager.bt_obj_map_lock) return nullptr;  // no registry before the first start command
  QXMutexGuard holding(app->manager.bt_obj_map_lock);
  return registerBT(app, bt_name);
}

BTObject* updateKnownBTObject(const QXProxyInstance_t* app, BTObject* obj) {
  if (app && obj) stampAIWindow(app, obj);
  return obj;
}

BTObject* find_bt_obj_in_manager_map(const char* bt_name) {
  QXProxyInstance_t* app = qxCurrentInstance();
  return app ? bt_obj_map_find(&app->manager.bt_obj_map, bt_name) : nullptr;
}

BTObject* find_bt_obj_in_config_map(const char* bt_name, int bt_id, int slow, int verySlow, int selfID,
                                    int parentID) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !bt_name) return nullptr;
  const bool announce = app->bt_rule.load(std::memory_order_relaxed) == QX_BT_RULE_PATTERN;
  BTObject* configured = bt_obj_map_find(&app->config.bt_obj_map, bt_name);
  BTObject* current = bt_obj_map_find(&app->manager.bt_obj_map, bt_name);
  const bool sameId = current && current->bt_id == bt_id;
  // A configured BT keeps the thresholds the file names it with; the defaults stay as they are.
  if (configured && testRunLive(app)) {
    giveThresholds(app, configured, slow, verySlow);
    if (bt_id > 0 && bt_id != configured->bt_id) {
      if (announce) dumpBtMetaData(configured->bt_name, bt_id);
      configured->bt_id = bt_id;
    }
  }
  if (bt_id < 1) return nullptr;
  // Configuring a BT again with its id (every re-read of a rule file) keeps its object.
  BTObject* obj = current;
  if (sameId) {
    giveThresholds(app, obj, slow, verySlow);
  } else {
    obj = makeKeptObject(app, bt_name, bt_id, slow, verySlow);
    if (!obj) return nullptr;
  }
  if (!configured) {
    if (announce && testRunLive(app)) {
      dumpBtMetaData(obj->bt_name, bt_id);
      obj->is_meta_data_dumped = 1;
    }
    insert_in_hasmap(bt_name, obj, &app->config.bt_obj_map);
    if (bt_id >= 2) ++app->config.total_bt_count;
  }
  obj->selfID = selfID;
  obj->parentID = parentID;
  insert_in_hasmap(bt_name, obj, &app->manager.bt_obj_map);
  runRegistryHook<&QXBTRegistryHooks::btAdded>(obj);
  return obj;
}

void set_named_bt_thresholds(QXBTThresholdTable* table) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !app->manager.bt_obj_map_lock) {
    delete table;
    return;
  }
  QXMutexGuard holding(app->manager.bt_obj_map_lock);
  delete app->config.thresholds;
  app->config.thresholds = table;
  for (BTObject* obj = app->manager.kept; obj; obj = obj->kept_next) {
    if (table && table->by_name.count(obj->bt_name))
      giveThresholds(app, obj, 0, 0);
    else
      obj->own_threshold.store(0, std::memory_order_relaxed);
  }
}

void insert_in_hasmap(const char* key, BTObject* bt_obj, BTObjectMap* hash) {
  if (bt_obj_map_put(hash, key, bt_obj) != 0)
    QX_BT_LOG(0, "Error", "No memory to register BT '%s'", key ? key : "");
}

void free_BTObjMap() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  qxbt_retire(bt_obj_map_detach(&app->manager.bt_obj_map), bt_obj_map_release);
}

void AddDefaultTag(const char* str) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !str || !app->tagManager.tag_obj_map) return;
  apr_hash_t* tags = app->tagManager.tag_obj_map;
  QXMutexGuard holding(app->tagManager.tag_obj_map_lock);
  if (search_hashmap(str, tags)) return;
  auto* record = static_cast<UniqueTagRecord*>(std::calloc(1, sizeof(UniqueTagRecord)));
  char* key = strdup(str);
  if (!record || !key) {
    std::free(record);
    std::free(key);
    return;
  }
  record->tagid = static_cast<int>(apr_hash_count(tags));
  modify_hashmap(key, record, tags);
}

void AddDefaultTags() {
  for (const char* tag : kDefaultTags) AddDefaultTag(tag);
}

int qxFormatBtRecord(const char* BtName, int BtId, char* line, int size) {
  return qxFormatRecordLine(line, size, "7,%d,%s\n", BtId, QXRecordText<kBtRecordSize>(BtName).text());
}

void dumpBtMetaData(const char* BtName, int BtId) {
  char record[kBtRecordSize];
  dumpData(record, qxFormatBtRecord(BtName, BtId, record, sizeof record));
}
