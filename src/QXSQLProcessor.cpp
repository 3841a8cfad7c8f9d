#include "QXSQLProcessor.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "QXDataDispatcher.h"
#include "QXSys.h"
#include "flowpath/QXPerThreadData.h"
#include "QXInstance.h"
#include "qxlb_codec.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mt_log.h"

namespace {

constexpr const char* kBuiltInQueries[] = {"Unknown", "XA TRANSACTION START", "XA TRANSACTION COMMIT",
                                           "XA TRANSACTION END", "XA TRANSACTION ROLLBACK"};

void dumpDBMetaRecord(long long fpi, long long id, const char* escaped, int recordId) {
  static thread_local char line[QX_QUERY_RECORD_SIZE];
  dumpData(line, qxFormatQueryRecord(recordId, fpi, id, escaped, line, sizeof line));
}

// Files the statement with its id and writes its record 22. The caller holds sqllock.
void dumpOneQueryRecord(QXSQLProcessor_t& p, const char* escaped, long long id, long long fpi) {
  char* key = strdup(escaped);
  auto* value = static_cast<long long*>(std::malloc(sizeof(long long)));
  if (key && value && p.preparedQueryIDLookup) {
    *value = id;
    apr_hash_set(p.preparedQueryIDLookup, key, APR_HASH_KEY_STRING, value);
  } else {
    std::free(key);
    std::free(value);
  }
  dumpDBMetaRecord(fpi, id, escaped, p.preparedQueryRecordID);
}

void dumpDefaultQueryRecords(QXSQLProcessor_t& p) {
  long long id = 1;
  for (const char* q : kBuiltInQueries) dumpOneQueryRecord(p, q, id++, 0);
  p.isDefaultQueryRecordsDumped = 1;
}

long long checkAndProcessQuery(QXSQLProcessor_t& p, const char* escaped, long long fpi) {
  QXMutexGuard lock(p.sqllock);
  if (p.preparedQueryIDLookup) {
    if (auto* id = static_cast<long long*>(apr_hash_get(p.preparedQueryIDLookup, escaped, APR_HASH_KEY_STRING)))
      return *id;
  }
  long long id = ++p.sqlQueryID;
  dumpOneQueryRecord(p, escaped, id, fpi);
  return id;
}

// Writes the built-in rows once per test run; 1 when there is no statement.
char validateConditionsAtDiscovery(QXProxyInstance_t* app, QXPerThreadData_t* s, const char* query) {
  QXSQLProcessor_t& p = app->QXSQLProcessor;
  {
    QXMutexGuard lock(p.sqllock);
    if (!p.isDefaultQueryRecordsDumped) dumpDefaultQueryRecords(p);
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
  p.isDefaultQueryRecordsDumped = 0;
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
  static thread_local char escaped[16384];
  escapeHTML(escaped, sizeof escaped, query, 0);
  return checkAndProcessQuery(app->QXSQLProcessor, escaped, qxTD->flowpathInstance);
}

void dbMethodEntry(QXPerThreadData_t* qxTD, long long startTime, const char* query, const char*,
                   const char* DBQueryParam) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !qxTD || !app->QXSQLProcessor.sqllock) return;
  if (validateConditionsAtDiscovery(app, qxTD, query)) return;
  long long id = dumpSQLQuery(qxTD, nullptr, query);
  dumpDBCallOutRecordForEntry(app, qxTD, startTime, id, DBQueryParam);
}
