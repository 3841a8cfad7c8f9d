#include "QXSQLProcessor.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "QXDataDispatcher.h"
#include "QXDataPool.h"
#include "QXSys.h"
#include "flowpath/QXPerThreadData.h"
#include "QXInstance.h"
#include "qxlb_codec.h"
#include "qxlb_hashMapMethod.h"
#include "qxbt/qxbt_read_section.h"
#include "qxlb_mt_log.h"

struct QXQueryIdEntry {
  uint64_t hash;
  long long id;
  size_t length;
  char text[1];  // length + 1 bytes
};

// An open-addressed table of power-of-two capacity, at most half full; its entries are shared with the
// table that replaces it when it grows, and freed with the last one.
struct QXQueryIdIndex {
  size_t capacity;
  size_t used;
  std::atomic<QXQueryIdEntry*> slots[1];  // capacity slots
};

namespace {

constexpr size_t kFirstIndexCapacity = 64;

// Eight bytes a step: statements are long and hashed on every callout.
uint64_t queryHash(const char* text, size_t length) {
  uint64_t h = 0xcbf29ce484222325ull ^ length;
  auto mix = [&h](uint64_t word) {
    h = (h ^ word) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
  };
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, text + i, 8);
    mix(word);
  }
  if (i < length) {
    uint64_t word = 0;
    std::memcpy(&word, text + i, length - i);
    mix(word);
  }
  return h;
}

QXQueryIdIndex* newIndex(size_t capacity) {
  void* memory = std::calloc(1, sizeof(QXQueryIdIndex) + (capacity - 1) * sizeof(std::atomic<QXQueryIdEntry*>));
  if (!memory) return nullptr;
  auto* index = static_cast<QXQueryIdIndex*>(memory);
  index->capacity = capacity;
  return index;
}

void releaseIndexOnly(void* block) { std::free(block); }

void releaseIndexAndEntries(void* block) {
  auto* index = static_cast<QXQueryIdIndex*>(block);
  for (size_t i = 0; i < index->capacity; ++i) std::free(index->slots[i].load(std::memory_order_relaxed));
  std::free(index);
}

const QXQueryIdEntry* findEntry(const QXQueryIdIndex* index, const char* text, size_t length, uint64_t hash) {
  for (size_t i = hash & (index->capacity - 1);; i = (i + 1) & (index->capacity - 1)) {
    const QXQueryIdEntry* e = index->slots[i].load(std::memory_order_acquire);
    if (!e) return nullptr;
    if (e->hash == hash && e->length == length && std::memcmp(e->text, text, length) == 0) return e;
  }
}

void placeEntry(QXQueryIdIndex* index, QXQueryIdEntry* e) {
  size_t i = e->hash & (index->capacity - 1);
  while (index->slots[i].load(std::memory_order_relaxed)) i = (i + 1) & (index->capacity - 1);
  index->slots[i].store(e, std::memory_order_release);
  ++index->used;
}

// The published index with room for one more entry: grown into a new table when half full. The caller
// holds sqllock; null when memory is short.
QXQueryIdIndex* indexWithRoom(QXSQLProcessor_t& p) {
  QXQueryIdIndex* index = p.queryIdIndex.load(std::memory_order_relaxed);
  if (index && 2 * (index->used + 1) <= index->capacity) return index;
  QXQueryIdIndex* grown = newIndex(index ? 2 * index->capacity : kFirstIndexCapacity);
  if (!grown) return nullptr;
  for (size_t i = 0; index && i < index->capacity; ++i)
    if (QXQueryIdEntry* e = index->slots[i].load(std::memory_order_relaxed)) placeEntry(grown, e);
  p.queryIdIndex.store(grown, std::memory_order_seq_cst);
  if (index) qxbt_retire(index, releaseIndexOnly);
  return grown;
}

// Notes the host's statement text under its id; the caller holds sqllock. Without memory the statement is
// only looked up under the lock again next time.
void noteQueryId(QXSQLProcessor_t& p, const char* text, size_t length, uint64_t hash, long long id) {
  if (QXQueryIdIndex* index = p.queryIdIndex.load(std::memory_order_relaxed))
    if (findEntry(index, text, length, hash)) return;
  QXQueryIdIndex* index = indexWithRoom(p);
  if (!index) return;
  auto* e = static_cast<QXQueryIdEntry*>(std::malloc(sizeof(QXQueryIdEntry) + length));
  if (!e) return;
  e->hash = hash;
  e->id = id;
  e->length = length;
  std::memcpy(e->text, text, length);
  e->text[length] = '\0';
  placeEntry(index, e);
}

// The id noted for the host's statement text, else -1; takes no lock.
long long notedQueryId(const QXSQLProcessor_t& p, const char* text, size_t length, uint64_t hash) {
  QXBTReadSection reading;
  const QXQueryIdIndex* index = p.queryIdIndex.load(std::memory_order_acquire);
  const QXQueryIdEntry* e = index ? findEntry(index, text, length, hash) : nullptr;
  return e ? e->id : -1;
}

void dropQueryIdIndex(QXSQLProcessor_t& p) {
  if (QXQueryIdIndex* old = p.queryIdIndex.exchange(nullptr, std::memory_order_seq_cst))
    qxbt_retire(old, releaseIndexAndEntries);
}

}  // namespace

namespace {

constexpr const char* kBuiltInQueries[] = {"Unknown", "XA TRANSACTION START", "XA TRANSACTION COMMIT",
                                           "XA TRANSACTION END", "XA TRANSACTION ROLLBACK"};

// False when the pool refused the record: the id must not be given.
bool dumpDBMetaRecord(long long fpi, long long id, const char* escaped, int recordId) {
  static thread_local char line[QX_QUERY_RECORD_SIZE];
  return qxDumpAnnouncement(line, qxFormatQueryRecord(recordId, fpi, id, escaped, line, sizeof line));
}

// Writes the statement's record 22 and, once the pool took it, files the statement with its id. The
// caller holds sqllock.
bool dumpOneQueryRecord(QXSQLProcessor_t& p, const char* escaped, long long id, long long fpi) {
  if (!dumpDBMetaRecord(fpi, id, escaped, p.preparedQueryRecordID)) return false;
  char* key = strdup(escaped);
  auto* value = static_cast<long long*>(std::malloc(sizeof(long long)));
  if (key && value && p.preparedQueryIDLookup) {
    *value = id;
    apr_hash_set(p.preparedQueryIDLookup, key, APR_HASH_KEY_STRING, value);
  } else {
    std::free(key);
    std::free(value);
  }
  return true;
}

// The built-in rows count as written once the pool took them all; until then each DB call tries again.
void dumpDefaultQueryRecords(QXSQLProcessor_t& p) {
  long long id = 1;
  bool all = true;
  for (const char* q : kBuiltInQueries) all = dumpOneQueryRecord(p, q, id++, 0) && all;
  if (all) p.isDefaultQueryRecordsDumped.store(1, std::memory_order_release);
}

// The caller holds sqllock.
long long checkAndProcessQueryLocked(QXSQLProcessor_t& p, const char* escaped, long long fpi) {
  if (p.preparedQueryIDLookup) {
    if (auto* id = static_cast<long long*>(apr_hash_get(p.preparedQueryIDLookup, escaped, APR_HASH_KEY_STRING)))
      return *id;
  }
  // A statement whose record 22 the pool refused is a call without a known statement (-1), and its
  // next call tries again.
  if (!dumpOneQueryRecord(p, escaped, p.sqlQueryID + 1, fpi)) return -1;
  return ++p.sqlQueryID;
}

// Writes the built-in rows once per test run; 1 when there is no statement.
char validateConditionsAtDiscovery(QXProxyInstance_t* app, QXPerThreadData_t* s, const char* query) {
  QXSQLProcessor_t& p = app->QXSQLProcessor;
  if (!p.isDefaultQueryRecordsDumped.load(std::memory_order_acquire)) {
    QXMutexGuard lock(p.sqllock);
    if (!p.isDefaultQueryRecordsDumped.load(std::memory_order_relaxed)) dumpDefaultQueryRecords(p);
  }
  if (query) return 0;
  QX_CTRL_LOG(1, "Info",
              "DB query is coming null, so returning without dumping DB Record 0currentTestrun= %d LocalTestrun= %d, "
              "flowpathInstanceID= %lld",
              app->server.TestRunIDValue.load(), static_cast<int>(s->tlTestRunNumber), s->flowpathInstance);
  return 1;
}

void dumpDBCallOutRecordForEntry(QXProxyInstance_t* app, QXPerThreadData_t* s, long long startTime, long long id,
                                 const char* DBQueryParam) {
  sqlProp& db = s->tlSQLObj;
  ++db.DBCallDepth;
  if (DBQueryParam && app->QXSys.enableDBQueryParamValues != 0) {
    char* copy = strdup(DBQueryParam);
    if (copy) {
      std::free(db.DBQueryParam);
      db.DBQueryParam = copy;
    }
  }
  if (db.DBCallDepth == 1) {
    db.startTime = startTime;
    db.sqlId = id;
  }
}

}  // namespace

int qxFormatQueryRecord(int recordId, long long fpi, long long id, const char* escaped, char* line, int size) {
  return qxFormatRecordLine(line, size, "%d,%lld,%lld,%s\n", recordId, fpi, id, escaped);
}

void QXSQLProcessorInit() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  QXSQLProcessor_t& p = app->QXSQLProcessor;
  qxEnsureInstanceMutex(app, &p.sqllock);
  QXMutexGuard lock(p.sqllock);
  p.isDefaultQueryRecordsDumped.store(0, std::memory_order_release);
  p.preparedQueryRecordID = QX_EV_SQL_PREPARED_DISCOVERY;
  // One table for the instance's life, in storage of its own that host threads fill under sqllock:
  // the statements of the previous run are dropped with their copies and their entries reused.
  if (p.preparedQueryIDLookup)
    free_preparedQueryIDLookup();
  else
    p.preparedQueryIDLookup = qxCreateInstanceMap(app);
  p.sqlQueryID = 5;
  qxSetText(&p.DBIPName, QX_DEFAULT_DB_BACKEND_NAME);
  qxSetText(&app->sqlDefaultDBName, QX_DEFAULT_DB_BACKEND_NAME);
}

void free_preparedQueryIDLookup() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  QXSQLProcessor_t& p = app->QXSQLProcessor;
  QXMutexGuard lock(p.sqllock);
  if (p.preparedQueryIDLookup) {
    // Each entry leaves the map before its key is freed: emptying the map afterwards would hash freed keys.
    for (apr_hash_index_t* hi = apr_hash_first(nullptr, p.preparedQueryIDLookup); hi; hi = apr_hash_next(hi)) {
      const void* key;
      apr_ssize_t klen;
      void* value;
      apr_hash_this(hi, &key, &klen, &value);
      apr_hash_set(p.preparedQueryIDLookup, key, klen, nullptr);
      std::free(const_cast<void*>(key));
      std::free(value);
    }
  }
  dropQueryIdIndex(p);
  qxSetText(&p.DBIPName, QX_DEFAULT_DB_BACKEND_NAME);
}

void setDBIPName(const char* value, const char* keyword, int kwIdx) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  char name[1024];
  if (!value || !*value || std::strcmp(value, "-") == 0 || std::strcmp(value, "NA") == 0)
    std::snprintf(name, sizeof name, "%s", QX_DEFAULT_DB_BACKEND_NAME);
  else
    std::snprintf(name, sizeof name, "SQL_%s", value);
  qxSetText(&app->QXSQLProcessor.DBIPName, name);
  qxSetText(&app->sqlDefaultDBName, name);
  QX_CTRL_LOG(2, "Info", "Value of DBIPName : '%s' set.", name);
}

long long dumpSQLQuery(QXPerThreadData_t* qxTD, const char*, const char* query) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !qxTD || !query || !*query) return -1;
  QXSQLProcessor_t& p = app->QXSQLProcessor;
  // A statement seen before is found by its text as given, neither escaped nor under the lock.
  const size_t length = std::strlen(query);
  const uint64_t hash = queryHash(query, length);
  if (long long id = notedQueryId(p, query, length, hash); id >= 0) return id;
  static thread_local char escaped[16384];
  escapeHTML(escaped, sizeof escaped, query, 0);
  QXMutexGuard lock(p.sqllock);
  long long id = checkAndProcessQueryLocked(p, escaped, qxTD->flowpathInstance);
  if (id >= 0) noteQueryId(p, query, length, hash, id);
  return id;
}

void dbMethodEntry(QXPerThreadData_t* qxTD, long long startTime, const char* query, const char*,
                   const char* DBQueryParam) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !qxTD || !app->QXSQLProcessor.sqllock) return;
  if (validateConditionsAtDiscovery(app, qxTD, query)) return;
  long long id = dumpSQLQuery(qxTD, nullptr, query);
  dumpDBCallOutRecordForEntry(app, qxTD, startTime, id, DBQueryParam);
}
