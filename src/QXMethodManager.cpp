#include "QXMethodManager.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "QXDataDispatcher.h"
#include "QXDataPool.h"
#include "QXInstance.h"
#include "qxcore.h"
#include "qxlb_codec.h"
#include "qxlb_format.h"
#include "qxlb_mt_log.h"
#include "qxlb_same_bytes.h"
#include "qxlb_utiles.h"
#include "QXAutoInstrState.h"
#include "QXBCISettings.h"
#include "qxlb_read_section.h"

namespace {

// One filed name: the entry owns its key, so a record can be filed under a
// second name (an HTTP backend's unescaped name) without a copy of the record.
struct QXMethodEntry {
  char* key;
  std::atomic<methodPropProperties*> record;
};

// A version's name map: open addressing over a fixed array of published
// entries. Readers probe without a lock; entries are added under the
// method-table lock and never removed from a version.
struct QXMethodMap {
  static constexpr size_t kSlots = 16384;
  static constexpr size_t kMaxFiled = kSlots / 4 * 3;
  std::atomic<QXMethodEntry*> slot[kSlots];
  size_t filed;
  uint64_t serial;  // no two maps of the process share one
};

// FNV-1a over the bytes of a name.
constexpr uint64_t kHashSeed = 1469598103934665603ULL;

uint64_t hashStep(uint64_t h, char c) { return (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL; }

uint64_t hashOn(uint64_t h, std::string_view part) {
  for (const char c : part) h = hashStep(h, c);
  return h;
}

size_t hashName(const char* name) {
  uint64_t h = kHashSeed;
  for (const char* p = name; *p; ++p) h = hashStep(h, *p);
  return static_cast<size_t>(h);
}

QXMethodMap* mapOf(node_t* node) { return node ? static_cast<QXMethodMap*>(node->ptr) : nullptr; }

// The slot that holds the key whose hash is `hash` and that `isKey` accepts, or the empty slot
// where it would go; null when the map is full.
template <class IsKey>
std::atomic<QXMethodEntry*>* findSlotBy(QXMethodMap* map, size_t hash, const IsKey& isKey, std::memory_order order) {
  size_t i = hash & (QXMethodMap::kSlots - 1);
  for (size_t probe = 0; probe < QXMethodMap::kSlots; ++probe, i = (i + 1) & (QXMethodMap::kSlots - 1)) {
    QXMethodEntry* e = map->slot[i].load(order);
    if (!e || isKey(e->key)) return &map->slot[i];
  }
  return nullptr;
}

std::atomic<QXMethodEntry*>* findSlot(QXMethodMap* map, const char* key, std::memory_order order) {
  return findSlotBy(map, hashName(key), [key](const char* k) { return std::strcmp(k, key) == 0; }, order);
}

// Whether `key` is the parts one after the other (parts hold no terminator).
bool keyIsParts(const char* key, const std::string_view* parts, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (std::strncmp(key, parts[i].data(), parts[i].size()) != 0) return false;
    key += parts[i].size();
  }
  return *key == '\0';
}

// The same for a key known to be as long as the parts together.
bool keyOfLengthIsParts(const char* key, const std::string_view* parts, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (!qxSameBytes(key, parts[i].data(), parts[i].size())) return false;
    key += parts[i].size();
  }
  return true;
}

// The entry a thread found last by key parts, tried first while its map is the one asked: an
// entry lives as long as its map, and a serial names one map only.
struct LastFound {
  uint64_t serial = 0;
  QXMethodEntry* entry = nullptr;
  size_t keyLength = 0;
};
thread_local LastFound lastFound;

methodPropProperties* recordIn(std::atomic<QXMethodEntry*>* slot) {
  QXMethodEntry* e = slot ? slot->load(std::memory_order_acquire) : nullptr;
  return e ? e->record.load(std::memory_order_acquire) : nullptr;
}

// Files `record` under `key`; an entry of that key takes the new record.
bool fileRecord(QXMethodMap* map, const char* key, methodPropProperties* record) {
  std::atomic<QXMethodEntry*>* slot = findSlot(map, key, std::memory_order_relaxed);
  if (!slot) return false;
  if (QXMethodEntry* e = slot->load(std::memory_order_relaxed)) {
    e->record.store(record, std::memory_order_release);
    return true;
  }
  if (map->filed >= QXMethodMap::kMaxFiled) return false;
  auto* e = static_cast<QXMethodEntry*>(std::calloc(1, sizeof(QXMethodEntry)));
  if (!e) return false;
  e->key = strdup(key);
  if (!e->key) {
    std::free(e);
    return false;
  }
  e->record.store(record, std::memory_order_relaxed);
  ++map->filed;
  slot->store(e, std::memory_order_release);
  return true;
}

char* dupOrNull(const char* s) { return s ? strdup(s) : nullptr; }

void freeRecord(methodPropProperties* r) {
  if (!r) return;
  for (char* s : {r->moduleName, r->methodName, r->mon_methodName, r->customCalloutName, r->aliasMethodName,
                  r->methodRetType})
    std::free(s);
  for (unsigned i = 0; r->methodArgList && i < r->methodArgsListCount; ++i) {
    std::free(r->methodArgList[i].argName);
    std::free(r->methodArgList[i].type);
  }
  std::free(r->methodArgList);
  std::free(r);
}

methodPropProperties* newRecord(const char* name, int isEntryPoint, int type, int callOutValue, int methodId) {
  auto* record = static_cast<methodPropProperties*>(std::calloc(1, sizeof(methodPropProperties)));
  if (!record) return nullptr;
  record->methodName = strdup(name);
  if (!record->methodName) {
    std::free(record);
    return nullptr;
  }
  record->methodId = methodId;
  record->isEntryPoint = isEntryPoint;
  record->type = static_cast<signed char>(type);
  record->callOutValue = static_cast<signed char>(callOutValue);
  return record;
}

// Nodes are never handed back to the allocator: a thread may still hold the
// pointer of a replaced version for a moment (it loaded the current version
// just before a publish), and its pin attempt on a pooled node is harmless.
// The pool, the replaced versions and the kept records are shared by every
// instance, so they have a lock of their own, and they live as long as the
// process: host threads may still trace during exit.
struct QXVersionStore {
  std::mutex lock;
  std::vector<node_t*> pool;                    // nodes without a map, ready for a new version
  std::vector<node_t*> retired;                 // replaced versions whose map is still kept
  std::vector<methodPropProperties*> kept;      // records of freed maps
};
QXVersionStore& versionStore() {
  static QXVersionStore* store = new QXVersionStore();
  return *store;
}

node_t* takeNode() {
  {
    QXVersionStore& vs = versionStore();
    std::lock_guard<std::mutex> g(vs.lock);
    if (!vs.pool.empty()) {
      node_t* node = vs.pool.back();
      vs.pool.pop_back();
      return node;
    }
  }
  return new (std::nothrow) node_t();
}

node_t* newVersion() {
  static std::atomic<uint64_t> lastSerial{0};
  auto* map = new (std::nothrow) QXMethodMap();
  node_t* node = map ? takeNode() : nullptr;
  if (!node) {
    delete map;
    return nullptr;
  }
  map->serial = lastSerial.fetch_add(1, std::memory_order_relaxed) + 1;
  // ref_count is left as it is: a reader that is backing off a stale pin still owes its decrement.
  node->type = 0;
  node->timeStamp = 0;
  node->next = nullptr;
  node->ptr = map;
  return node;
}

bool isHeldOutside(const methodPropProperties* r) {
  return std::atomic_ref<const char>(r->heldOutside).load(std::memory_order_relaxed) != 0;
}

// Frees the map, its entries and the records that never left the table. A
// record that left it is kept, with the custom callout it points to.
void freeMap(QXMethodMap* map, std::vector<methodPropProperties*>& kept) {
  std::vector<methodPropProperties*> records;
  for (auto& s : map->slot) {
    QXMethodEntry* e = s.load(std::memory_order_relaxed);
    if (!e) continue;
    if (methodPropProperties* r = e->record.load(std::memory_order_relaxed)) records.push_back(r);
    std::free(e->key);
    std::free(e);
  }
  std::sort(records.begin(), records.end());
  records.erase(std::unique(records.begin(), records.end()), records.end());
  for (methodPropProperties* r : records)
    if (isHeldOutside(r) && r->customCalloutptr) qxKeepMethodRecord(r->customCalloutptr);
  for (methodPropProperties* r : records) {
    if (isHeldOutside(r))
      kept.push_back(r);
    else
      freeRecord(r);
  }
  delete map;
}

// Frees the map of every replaced version no transaction holds. A pin is taken
// by counting first and checking the current version after (see
// qxPinCurrentMethodVersion); versions are replaced by publishing first and
// reading the count after, both sequentially consistent, so a count of zero
// here means no thread reads that map or will.
void reclaimUnheldVersions() {
  QXVersionStore& vs = versionStore();
  std::lock_guard<std::mutex> g(vs.lock);
  auto held = vs.retired.begin();
  for (node_t* node : vs.retired) {
    if (node->ref_count.load(std::memory_order_seq_cst) > 0) {
      *held++ = node;
      continue;
    }
    freeMap(static_cast<QXMethodMap*>(node->ptr), vs.kept);
    node->ptr = nullptr;
    vs.pool.push_back(node);
  }
  vs.retired.erase(held, vs.retired.end());
}

// `replaced` has just stopped being the current version of `app`.
void retireVersion(node_t* replaced) {
  replaced->timeStamp = my_gettimeofday();
  {
    QXVersionStore& vs = versionStore();
    std::lock_guard<std::mutex> g(vs.lock);
    vs.retired.push_back(replaced);
  }
  reclaimUnheldVersions();
}

void publishVersion(QXProxyInstance_t* app, node_t* next) {
  node_t* replaced = app->methodHashMapNode.exchange(next, std::memory_order_seq_cst);
  if (replaced && replaced != next) retireVersion(replaced);
}

// A version whose only record is the request's pseudo method, with the next id. Caller holds the lock.
node_t* newTableWithDefaultMethod(QXProxyInstance_t* app) {
  node_t* node = newVersion();
  if (!node) return nullptr;
  methodPropProperties* def = newRecord(QX_DEFAULT_METHOD_NAME, 0, 0, 0, app->methodIDGlobal);
  if (def && fileRecord(mapOf(node), def->methodName, def)) {
    ++app->methodIDGlobal;
    qxPublishDefaultMethod(def);
  } else {
    freeRecord(def);
  }
  return node;
}

bool dataThreadRuns() {
  QXProxyInstance_t* app = qxCurrentInstance();
  return app && app->QXBCISetting.data_thread_running.load() == 1;
}

}  // namespace

void getMethodHashMapLock() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (app && app->methodEntryLock) apr_thread_mutex_lock(app->methodEntryLock);
}

void releaseMethodHashMapLock() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (app && app->methodEntryLock) apr_thread_mutex_unlock(app->methodEntryLock);
}

methodPropProperties* getMethodPropFromMethodName(const char* mName, node_t* methodHashMapNodeLocal) {
  QXMethodMap* map = mapOf(methodHashMapNodeLocal);
  if (!map || !mName) return nullptr;
  return recordIn(findSlot(map, mName, std::memory_order_acquire));
}

methodPropProperties* qxFindMethodByKeyParts(const std::string_view* parts, size_t count, node_t* node) {
  QXMethodMap* map = mapOf(node);
  if (!map) return nullptr;
  size_t length = 0;
  for (size_t i = 0; i < count; ++i) length += parts[i].size();
  LastFound& last = lastFound;
  if (last.serial == map->serial && last.keyLength == length && keyOfLengthIsParts(last.entry->key, parts, count))
    return last.entry->record.load(std::memory_order_acquire);
  uint64_t h = kHashSeed;
  for (size_t i = 0; i < count; ++i) h = hashOn(h, parts[i]);
  const auto isKey = [parts, count](const char* key) { return keyIsParts(key, parts, count); };
  std::atomic<QXMethodEntry*>* slot = findSlotBy(map, static_cast<size_t>(h), isKey, std::memory_order_acquire);
  QXMethodEntry* e = slot ? slot->load(std::memory_order_acquire) : nullptr;
  if (!e) return nullptr;
  last = LastFound{map->serial, e, length};
  return e->record.load(std::memory_order_acquire);
}

namespace {

int formatPlainRecordWithId(const methodPropProperties* record, int id, char* line, int size) {
  return qxFormatRecordLine(line, size, "%d,%s,%d\n", QX_EV_METHOD_DISCOVERY, QXRecordText<1024>(record->methodName).text(),
                            id);
}

// Record 5 of `record` under `id` into the data pool; false when the pool refused it.
bool announceMethodId(const methodPropProperties* record, int id) {
  char line[1024];
  return qxDumpAnnouncement(line, formatPlainRecordWithId(record, id, line, sizeof line));
}

}  // namespace

int qxFormatMethodRecordPlain(const methodPropProperties* record, char* line, int size) {
  return formatPlainRecordWithId(record, std::atomic_ref<const int>(record->methodId).load(std::memory_order_relaxed),
                                 line, size);
}

bool qxNumberMethodRecord(methodPropProperties* record) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !record) return false;
  const int id = app->methodIDGlobal;
  if (!announceMethodId(record, id)) return false;
  // Published after its record 5 is in the pool: a thread that reads the id writes behind it.
  std::atomic_ref<int>(record->methodId).store(id, std::memory_order_release);
  ++app->methodIDGlobal;
  return true;
}

int qxFormatMethodRecordForSig(const methodPropProperties* record, char* line, int size) {
  char sig[2048];
  size_t used = 0;
  for (unsigned i = 0; record->methodArgList && i < record->methodArgsListCount && used + 1 < sizeof sig; ++i) {
    const char* name = record->methodArgList[i].argName;
    int n = qxlb_format(sig + used, static_cast<int>(sizeof sig - used), "%s;", name ? name : "");
    if (n < 0) break;
    used = std::min(sizeof sig - 1, used + static_cast<size_t>(n));
  }
  sig[used] = 0;
  QXRecordText<2048> name(record->methodName);
  name.append("(").append(sig).append(")").append(record->methodRetType);
  return qxFormatRecordLine(line, size, "%d,%s,%d\n", QX_EV_METHOD_DISCOVERY, name.text(), record->methodId);
}

void dumpMetadataPlain(const methodPropProperties* record) {
  if (!record || !dataThreadRuns()) return;
  char line[1024];
  dumpData(line, qxFormatMethodRecordPlain(record, line, sizeof line));
}

void dumpMetadataForSig(const methodPropProperties* record) {
  if (!record || !dataThreadRuns()) return;
  char line[2048];
  dumpData(line, qxFormatMethodRecordForSig(record, line, sizeof line));
}

void qxPublishDefaultMethod(methodPropProperties* def) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !def) return;
  qxKeepMethodRecord(def);  // begin and end pass it as their descriptor
  // Announced before a transaction can write its id: the pool keeps the order, and a connection
  // made later announces it ahead of the pool (qxAnnounceDefaultMethod).
  dumpMetadataPlain(def);
  std::atomic_ref<methodPropProperties*>(app->DefaultMethod).store(def, std::memory_order_release);
}

bool qxAnnounceDefaultMethod(bool (*write)(const char* data, int len)) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !write) return true;
  const methodPropProperties* def =
      std::atomic_ref<methodPropProperties*>(app->DefaultMethod).load(std::memory_order_acquire);
  if (!def || std::atomic_ref<const int>(def->methodId).load(std::memory_order_relaxed) < 0) return true;
  char line[1024];
  int n = qxFormatMethodRecordPlain(def, line, sizeof line);
  return n <= 0 || write(line, n);
}

namespace {

enum class Numbering { CalloutAfterItsMethod, Next };

// A new record under `name`, numbered from the counter: the next id, or for a custom callout backend
// filed with its method the id after the one the method already holds (the method's filing then moves the
// counter on). The caller holds the method-table lock.
methodPropProperties* fileNumberedRecord(const char* name, int isEntryPointPtr, int type, node_t* node,
                                         int callOutValue, Numbering numbering) {
  QXProxyInstance_t* app = qxCurrentInstance();
  QXMethodMap* map = mapOf(node);
  if (!app || !map || !name) return nullptr;
  if (map->filed >= QXMethodMap::kMaxFiled) {
    QX_FP_LOG(0, "Error", "Method table is full, '%s' is not filed", name);
    return nullptr;
  }
  const bool afterMethod = numbering == Numbering::CalloutAfterItsMethod && type == 6;
  const int id = afterMethod ? app->methodIDGlobal + 1 : app->methodIDGlobal;
  methodPropProperties* record = newRecord(name, isEntryPointPtr, type, callOutValue, id);
  if (!record) return nullptr;
  // The id is announced before any other thread can find the record and use its id. A name the tracing
  // core meets is not filed when the pool refused its record 5: its next use files it again.
  if (numbering == Numbering::Next) {
    if (!announceMethodId(record, id)) {
      freeRecord(record);
      return nullptr;
    }
  } else {
    dumpMetadataPlain(record);
  }
  app->methodIDGlobal = id + (afterMethod ? 0 : 1);
  if (!fileRecord(map, record->methodName, record)) {
    freeRecord(record);
    return nullptr;
  }
  return record;
}

}  // namespace

methodPropProperties* updateMethodHashMap(const char* name, int isEntryPointPtr, int type, node_t* methodHashMapNodeLocal,
                                          int callOutValue) {
  return fileNumberedRecord(name, isEntryPointPtr, type, methodHashMapNodeLocal, callOutValue,
                            Numbering::CalloutAfterItsMethod);
}

methodPropProperties* qxFileMethodWithNextId(const char* name, int isEntryPointPtr, int type,
                                             node_t* methodHashMapNodeLocal, int callOutValue) {
  return fileNumberedRecord(name, isEntryPointPtr, type, methodHashMapNodeLocal, callOutValue, Numbering::Next);
}

bool fileMethodUnderKey(node_t* methodHashMapNodeLocal, const char* key, methodPropProperties* record) {
  QXMethodMap* map = mapOf(methodHashMapNodeLocal);
  return map && key && record && fileRecord(map, key, record);
}

node_t* getCurrentMethodTable() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return nullptr;
  node_t* node = app->methodHashMapNode.load(std::memory_order_acquire);
  if (node) return node;
  getMethodHashMapLock();
  node = app->methodHashMapNode.load(std::memory_order_acquire);
  if (!node && (node = newTableWithDefaultMethod(app))) app->methodHashMapNode.store(node, std::memory_order_release);
  releaseMethodHashMapLock();
  return node;
}

void free_methodHashMapNode() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  getMethodHashMapLock();
  node_t* current = app->methodHashMapNode.load(std::memory_order_acquire);
  // Transactions still open may read the version they hold: it is retired, not freed, and the
  // table goes on empty. Ids go on from where they are, so none the collector knows is given again.
  const bool holdsMore = current && mapOf(current) && mapOf(current)->filed > 1;  // more than the pseudo method
  if (node_t* fresh = holdsMore ? newTableWithDefaultMethod(app) : nullptr) publishVersion(app, fresh);
  releaseMethodHashMapLock();
}

// ---- Copies and versions ----

void make_argument_copy(methodPropProperties* dst, const methodPropProperties* src) {
  if (!dst || !src) return;
  dst->methodArgsListCount = src->methodArgsListCount;
  dst->methodArgList = nullptr;
  if (src->methodArgsListCount == 0 || !src->methodArgList) {
    dst->methodArgsListCount = 0;
    return;
  }
  dst->methodArgList = static_cast<methodArgList_t*>(std::calloc(src->methodArgsListCount, sizeof(methodArgList_t)));
  if (!dst->methodArgList) {
    dst->methodArgsListCount = 0;
    return;
  }
  for (unsigned i = 0; i < src->methodArgsListCount; ++i) {
    dst->methodArgList[i].argName = dupOrNull(src->methodArgList[i].argName);
    dst->methodArgList[i].type = dupOrNull(src->methodArgList[i].type);
  }
}

methodPropProperties* make_node_copy(const methodPropProperties* in) {
  if (!in || !in->methodName) return nullptr;
  auto* r = static_cast<methodPropProperties*>(std::calloc(1, sizeof(methodPropProperties)));
  if (!r) return nullptr;
  r->type = in->type;
  r->callOutValue = in->callOutValue;
  r->autoDeInstrFlg = std::atomic_ref<const char>(in->autoDeInstrFlg).load(std::memory_order_relaxed);  // host threads mark it
  r->isInBlackListFlg = in->isInBlackListFlg;
  r->methodId = std::atomic_ref<const int>(in->methodId).load(std::memory_order_relaxed);
  r->isEntryPoint = in->isEntryPoint;
  r->usedFlag = std::atomic_ref<const int>(in->usedFlag).load(std::memory_order_relaxed);
  r->instrumentationProp = in->instrumentationProp;
  r->instrumentationStatus = in->instrumentationStatus;
  r->isAsyncCall = in->isAsyncCall;
  r->methodArgIndex = in->methodArgIndex;
  make_argument_copy(r, in);
  r->moduleName = dupOrNull(in->moduleName);
  r->methodName = dupOrNull(in->methodName);
  r->mon_methodName = dupOrNull(in->mon_methodName);
  r->customCalloutName = dupOrNull(in->customCalloutName);
  r->aliasMethodName = dupOrNull(in->aliasMethodName);
  r->methodRetType = dupOrNull(in->methodRetType);
  if (!r->methodName) {
    freeRecord(r);
    return nullptr;
  }
  return r;
}

void forEachMethodEntry(node_t* node, void (*fn)(const char* key, methodPropProperties* record, void* arg), void* arg) {
  QXMethodMap* map = mapOf(node);
  if (!map || !fn) return;
  for (auto& s : map->slot) {
    QXMethodEntry* e = s.load(std::memory_order_acquire);
    if (!e) continue;
    if (methodPropProperties* r = e->record.load(std::memory_order_acquire)) fn(e->key, r, arg);
  }
}

void make_hash_copy(node_t* dst, node_t* src) {
  QXMethodMap* to = mapOf(dst);
  if (!to || !mapOf(src)) return;
  // Records first, each under its own name; then the second names, which share
  // the record copied under the record's own name, so that every record keeps
  // both its keys and its one id.
  forEachMethodEntry(
      src,
      [](const char* key, methodPropProperties* r, void* arg) {
        if (std::strcmp(key, r->methodName) != 0) return;
        methodPropProperties* copy = make_node_copy(r);
        if (copy && !fileRecord(static_cast<QXMethodMap*>(arg), copy->methodName, copy)) freeRecord(copy);
      },
      to);
  forEachMethodEntry(
      src,
      [](const char* key, methodPropProperties* r, void* arg) {
        if (std::strcmp(key, r->methodName) == 0) return;
        auto* map = static_cast<QXMethodMap*>(arg);
        std::atomic<QXMethodEntry*>* own = findSlot(map, r->methodName, std::memory_order_relaxed);
        QXMethodEntry* e = own ? own->load(std::memory_order_relaxed) : nullptr;
        methodPropProperties* target = e ? e->record.load(std::memory_order_relaxed) : nullptr;
        bool made = false;
        if (!target) {
          target = make_node_copy(r);
          made = true;
        }
        if (target && !fileRecord(map, key, target) && made) freeRecord(target);
      },
      to);
  // A method's custom callout is found again in the copy under its name.
  forEachMethodEntry(
      dst,
      [](const char*, methodPropProperties* r, void* arg) {
        if (r->customCalloutName && !r->customCalloutptr)
          r->customCalloutptr = getMethodPropFromMethodName(r->customCalloutName, static_cast<node_t*>(arg));
      },
      dst);
}

void make_haspmap_copy() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  if (!app->methodHashMapNodeTemp) app->methodHashMapNodeTemp = newVersion();
  if (!app->methodHashMapNodeTemp) return;
  if (node_t* current = app->methodHashMapNode.load(std::memory_order_acquire))
    make_hash_copy(app->methodHashMapNodeTemp, current);
}

void resetmethodHashMapNode(node_t* node, int type) {
  if (type < 1 || type > 3) return;
  forEachMethodEntry(
      node,
      [](const char*, methodPropProperties* r, void* arg) {
        int kind = *static_cast<int*>(arg);
        std::atomic_ref<int>(r->usedFlag).store(0, std::memory_order_relaxed);
        if (kind == 1) {
          if (r->isEntryPoint == 0 && r->callOutValue <= 0) r->instrumentationProp = 3;
          r->instrumentationStatus = 0;
        } else if (kind == 2) {
          r->isEntryPoint &= ~4;
        } else {
          r->isEntryPoint &= ~2;
          r->callOutValue = 0;
        }
      },
      &type);
}

void makeHashmapCopyAndaddToLL(int type) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  node_t* current = app->methodHashMapNode.load(std::memory_order_acquire);
  if (!current) return;
  make_haspmap_copy();
  node_t* next = app->methodHashMapNodeTemp;
  if (!next) return;
  resetmethodHashMapNode(next, type);
  app->methodHashMapNodeTemp = nullptr;
  publishVersion(app, next);
}

void hashMapForAgent() { QX_CTRL_LOG(1, "Info", "Method table version replaced for the agent"); }

void qxAnnounceNumberedMethods() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !dataThreadRuns()) return;
  getMethodHashMapLock();
  std::vector<const methodPropProperties*> numbered;
  forEachMethodEntry(
      app->methodHashMapNode.load(std::memory_order_acquire),
      [](const char* key, methodPropProperties* r, void* arg) {
        if (std::strcmp(key, r->methodName) == 0 && std::atomic_ref<int>(r->methodId).load(std::memory_order_relaxed) > 0)
          static_cast<std::vector<const methodPropProperties*>*>(arg)->push_back(r);
      },
      &numbered);
  std::sort(numbered.begin(), numbered.end(),
            [](const methodPropProperties* a, const methodPropProperties* b) { return a->methodId < b->methodId; });
  for (const methodPropProperties* r : numbered) r->methodRetType ? dumpMetadataForSig(r) : dumpMetadataPlain(r);
  releaseMethodHashMapLock();
}

node_t* qxNewMethodVersion() { return newVersion(); }

node_t* qxCopyCurrentMethodVersion(int type) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return nullptr;
  node_t* next = newVersion();
  if (!next) return nullptr;
  if (node_t* current = app->methodHashMapNode.load(std::memory_order_acquire)) make_hash_copy(next, current);
  resetmethodHashMapNode(next, type);
  return next;
}

void qxPublishMethodVersion(node_t* next) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !next) return;
  publishVersion(app, next);
}

node_t* qxPinCurrentMethodVersion(node_t* held) {
  QXProxyInstance_t* app = qxCurrentInstance();
  node_t* current = app ? app->methodHashMapNode.load(std::memory_order_seq_cst) : nullptr;
  if (current == held) return held;
  while (current) {
    current->ref_count.fetch_add(1, std::memory_order_seq_cst);
    node_t* still = app->methodHashMapNode.load(std::memory_order_seq_cst);
    if (still == current) break;
    current->ref_count.fetch_sub(1, std::memory_order_seq_cst);
    current = still;
  }
  qxUnpinMethodVersion(held);
  return current;
}

void qxKeepMethodRecord(methodPropProperties* record) {
  if (!record) return;
  std::atomic_ref<char> held(record->heldOutside);
  if (held.load(std::memory_order_relaxed) == 0) held.store(1, std::memory_order_relaxed);
}

void qxUnpinMethodVersion(node_t* held) {
  if (held) held->ref_count.fetch_sub(1, std::memory_order_seq_cst);
}

size_t qxKeptReplacedMethodVersions() {
  QXVersionStore& vs = versionStore();
  std::lock_guard<std::mutex> g(vs.lock);
  return vs.retired.size();
}

namespace {

// Whether the version holds `name` cut to `len` characters.
bool holdsPrefix(node_t* node, const char* name, size_t len) {
  char small[512];
  if (len < sizeof small) {
    std::memcpy(small, name, len);
    small[len] = 0;
    return getMethodPropFromMethodName(small, node) != nullptr;
  }
  return getMethodPropFromMethodName(std::string(name, len).c_str(), node) != nullptr;
}

int tracedIn(QXProxyInstance_t* app, node_t* node, const char* mName) {
  if (getMethodPropFromMethodName(mName, node) || app->qxAutoInstrumentation.isDebugSessionMode.load() != 0) return 1;
  const char* dot = std::strchr(mName, '.');
  if (!dot) return 1;
  if (dot == mName) return 0;
  return holdsPrefix(node, mName, static_cast<size_t>(dot - mName)) ? 1 : 0;
}

}  // namespace

extern "C" QX_EXPORT int isMethodInHashMap(const char* mName) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !mName || !app->server.testRunRunning.load() || app->server.gettingstopInstrumenatation.load()) return 0;
  node_t* node = qxPinCurrentMethodVersion(nullptr);
  const int traced = node && node->ptr ? tracedIn(app, node, mName) : 0;
  qxUnpinMethodVersion(node);
  return traced;
}

methodPropProperties* qxNewMethodRecord(const char* name) { return name ? newRecord(name, 0, 0, 0, -1) : nullptr; }

void qxFreeMethodRecord(methodPropProperties* record) { freeRecord(record); }

namespace {

// The ranking files a method under "class.method" (or the bare name without a class). A
// descriptor names it by its full name, or, as a php agent's entry-point lines do, by the method
// with the class as its module.
bool removedByTheRanking(const QXSelectedTable& table, const methodPropProperties* m) {
  const std::string_view method(m->methodName);
  if (table.removed.find(method) != table.removed.end()) return true;
  if (!m->moduleName || !*m->moduleName) return false;
  char name[512];
  const size_t moduleLen = std::strlen(m->moduleName);
  const size_t n = moduleLen + 1 + method.size();
  if (n > sizeof name) return false;
  std::memcpy(name, m->moduleName, moduleLen);
  name[moduleLen] = '.';
  std::memcpy(name + moduleLen + 1, method.data(), method.size());
  return table.removed.find(std::string_view(name, n)) != table.removed.end();
}

}  // namespace

bool qxAutoDeInstrumented(QXProxyInstance_t* app, methodPropProperties* m) {
  if (!app || !m || (m->isEntryPoint & 1) || !qxAgentTypeIs(app, "php")) return false;
  std::atomic_ref<char> removed(m->autoDeInstrFlg);
  std::atomic_ref<char> listed(m->isInBlackListFlg);
  if (removed.load(std::memory_order_relaxed) || listed.load(std::memory_order_relaxed)) return true;
  if (!app->autoInstrSelected.load(std::memory_order_relaxed) || !m->methodName) return false;
  QXReadSection reading;
  const QXSelectedTable* table = app->autoInstrSelected.load(std::memory_order_seq_cst);
  if (!table || !removedByTheRanking(*table, m)) return false;
  removed.store(1, std::memory_order_relaxed);
  return true;
}
