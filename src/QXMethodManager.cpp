#include "QXMethodManager.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "QXDataDispatcher.h"
#include "qx_agent.h"
#include "qxlb_mt_log.h"

namespace {

// A version's name map: open addressing over a fixed array of published
// records. Readers probe without a lock; records are added under the
// method-table lock and never removed from a version.
struct QXMethodMap {
  static constexpr size_t kSlots = 16384;
  static constexpr size_t kMaxFiled = kSlots / 4 * 3;
  std::atomic<methodPropProperties*> slot[kSlots];
  size_t filed;
};

size_t hashName(const char* name) {
  uint64_t h = 1469598103934665603ULL;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    h ^= *p;
    h *= 1099511628211ULL;
  }
  return static_cast<size_t>(h);
}

QXMethodMap* mapOf(node_t* node) { return node ? static_cast<QXMethodMap*>(node->ptr) : nullptr; }

bool fileRecord(QXMethodMap* map, methodPropProperties* record) {
  size_t i = hashName(record->methodName) & (QXMethodMap::kSlots - 1);
  for (size_t probe = 0; probe < QXMethodMap::kSlots; ++probe, i = (i + 1) & (QXMethodMap::kSlots - 1)) {
    methodPropProperties* p = map->slot[i].load(std::memory_order_relaxed);
    if (p && std::strcmp(p->methodName, record->methodName) != 0) continue;
    if (!p) {
      if (map->filed >= QXMethodMap::kMaxFiled) return false;
      ++map->filed;
    }
    map->slot[i].store(record, std::memory_order_release);
    return true;
  }
  return false;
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

void writeMethodRecord(const QXProxyInstance_t* app, const methodPropProperties* record) {
  if (app->QXBCISetting.data_thread_running.load() != 1) return;
  char line[1024];
  int len = qxFormatRecordLine(line, sizeof line, "%d,%s,%d\n", QX_EV_METHOD_DISCOVERY, record->methodName,
                               record->methodId);
  dumpData(line, len);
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
  size_t i = hashName(mName) & (QXMethodMap::kSlots - 1);
  for (size_t probe = 0; probe < QXMethodMap::kSlots; ++probe, i = (i + 1) & (QXMethodMap::kSlots - 1)) {
    methodPropProperties* p = map->slot[i].load(std::memory_order_acquire);
    if (!p) return nullptr;
    if (std::strcmp(p->methodName, mName) == 0) return p;
  }
  return nullptr;
}

methodPropProperties* updateMethodHashMap(const char* name, int isEntryPointPtr, int type, node_t* methodHashMapNodeLocal,
                                          int callOutValue) {
  QXProxyInstance_t* app = qxCurrentInstance();
  QXMethodMap* map = mapOf(methodHashMapNodeLocal);
  if (!app || !map || !name) return nullptr;
  if (map->filed >= QXMethodMap::kMaxFiled) {
    QX_FP_LOG(0, "Error", "Method table is full, '%s' is not filed", name);
    return nullptr;
  }
  // A custom callout backend takes the id after the one its method already holds.
  int id = type == 6 ? app->methodIDGlobal + 1 : app->methodIDGlobal;
  methodPropProperties* record = newRecord(name, isEntryPointPtr, type, callOutValue, id);
  if (!record) return nullptr;
  app->methodIDGlobal = id + (type == 6 ? 0 : 1);
  // The id is announced before any other thread can find the record and use its id.
  writeMethodRecord(app, record);
  fileRecord(map, record);
  return record;
}

node_t* getCurrentMethodTable() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return nullptr;
  node_t* node = app->methodHashMapNode.load(std::memory_order_acquire);
  if (node) return node;
  getMethodHashMapLock();
  node = app->methodHashMapNode.load(std::memory_order_acquire);
  if (!node) {
    auto* map = new (std::nothrow) QXMethodMap();
    node = map ? new (std::nothrow) node_t() : nullptr;
    if (node) {
      node->ptr = map;
      methodPropProperties* def = newRecord(QX_DEFAULT_METHOD_NAME, 0, 0, 0, app->methodIDGlobal);
      if (def && fileRecord(map, def)) {
        ++app->methodIDGlobal;
        app->DefaultMethod = def;
      }
      app->methodHashMapNode.store(node, std::memory_order_release);
    } else {
      delete map;
    }
  }
  releaseMethodHashMapLock();
  return node;
}

void setMethodHashMapNode(const char* profile) {
  QX_CTRL_LOG(0, "Info", "Method table %s", profile ? "profile received" : "left without a profile");
}
