#include "QXMetaDataResend.h"

#include <apr_hash.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "QXDataDispatcher.h"
#include "bt/QXBTManager.h"
#include "QXEnableResourceUrl.h"
#include "QXExceptionRecords.h"
#include "QXInstance.h"
#include "QXMain.h"
#include "QXMethodManager.h"
#include "QXSQLProcessor.h"
#include "Server.h"
#include "flowpath/QXFlowpathGenerator.h"
#include "http/QXHttpHeaderDictionary.h"
#include "qxbt/QXBTObject.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"
#include "qxbt/QXBTObjectMap.h"

namespace {

constexpr int kMaxRequestFields = 12;
constexpr int kMaxRecordItems = 7;
constexpr int kRecordListField = 4;   // fifth field, counted from 0
constexpr int kDestinationField = 5;  // sixth
constexpr int kTraceLevelField = 6;   // seventh
constexpr int kReplySize = 1024;
constexpr int kSummarySize = 2048;

// The state of one request: nothing is shared between requests or with the data thread's re-send.
struct ResendRequest {
  int destination = QX_META_TO_CONTROL;
  char errorMessage[kReplySize] = "";
};

// Which ids of a cache a walk takes: exactly `index`, or `index` and above.
struct Selection {
  long long index;
  bool range;
  bool takes(long long id) const { return range ? id >= index : id == index; }
};
constexpr Selection kEveryRecord{0, true};

// Lines are copied while the cache is locked and written once its lock is released, so
// that threads adding ids never wait for a collector.
using Lines = std::vector<std::string>;

void addLine(Lines& out, const char* line, int len) {
  if (len > 0) out.emplace_back(line, static_cast<size_t>(len));
}

// ---- The caches ----

struct MethodWalk {
  Selection sel;
  Lines* out;
  bool done;
};

bool isAnnouncedMethod(const char* key, const methodPropProperties* r) {
  return std::strcmp(key, r->methodName) == 0 && std::atomic_ref<const int>(r->methodId).load() > 0;
}

void collectMethods(QXProxyInstance_t* app, Selection sel, Lines& out) {
  getMethodHashMapLock();
  MethodWalk walk{sel, &out, false};
  forEachMethodEntry(
      app->methodHashMapNode.load(std::memory_order_acquire),
      [](const char* key, methodPropProperties* r, void* arg) {
        auto* w = static_cast<MethodWalk*>(arg);
        if (w->done || !isAnnouncedMethod(key, r) || !w->sel.takes(r->methodId)) return;
        char line[2048];
        addLine(*w->out, line,
                r->methodRetType ? qxFormatMethodRecordForSig(r, line, sizeof line)
                                 : qxFormatMethodRecordPlain(r, line, sizeof line));
        w->done = !w->sel.range;
      },
      &walk);
  releaseMethodHashMapLock();
}

int countMethods(QXProxyInstance_t* app) {
  getMethodHashMapLock();
  int n = 0;
  forEachMethodEntry(
      app->methodHashMapNode.load(std::memory_order_acquire),
      [](const char* key, methodPropProperties* r, void* arg) {
        if (isAnnouncedMethod(key, r)) ++*static_cast<int*>(arg);
      },
      &n);
  releaseMethodHashMapLock();
  return n;
}

struct BtWalk {
  Selection sel;
  Lines* out;
  int count;
  bool done;
};

void walkBts(QXProxyInstance_t* app, BtWalk& walk) {
  QXMutexGuard lock(app->manager.bt_obj_map_lock);
  bt_obj_map_for_each(
      &app->manager.bt_obj_map,
      [](const char*, BTObject* obj, void* arg) {
        auto* w = static_cast<BtWalk*>(arg);
        if (w->done || !obj || obj->bt_id <= 0 || !w->sel.takes(obj->bt_id)) return;
        ++w->count;
        if (!w->out) return;
        char line[1024];
        addLine(*w->out, line, qxFormatBtRecord(obj->bt_name, obj->bt_id, line, sizeof line));
        w->done = !w->sel.range;
      },
      &walk);
}

void collectBts(QXProxyInstance_t* app, Selection sel, Lines& out) {
  BtWalk walk{sel, &out, 0, false};
  walkBts(app, walk);
}

int countBts(QXProxyInstance_t* app) {
  BtWalk walk{kEveryRecord, nullptr, 0, false};
  walkBts(app, walk);
  return walk.count;
}

// Calls fn(key, value) for every entry of an APR map until it answers false.
template <typename Fn>
void forEachHashEntry(apr_hash_t* map, Fn fn) {
  if (!map) return;
  for (apr_hash_index_t* hi = apr_hash_first(nullptr, map); hi; hi = apr_hash_next(hi)) {
    const void* key = nullptr;
    void* value = nullptr;
    apr_hash_this(hi, &key, nullptr, &value);
    if (key && value && !fn(static_cast<const char*>(key), value)) return;
  }
}

// Records that may be long are formatted into one scratch buffer, made before the lock is taken;
// each line then keeps only its own bytes.
void collectQueries(QXProxyInstance_t* app, Selection sel, Lines& out) {
  std::vector<char> line(QX_QUERY_RECORD_SIZE);
  QXSQLProcessor_t& p = app->QXSQLProcessor;
  QXMutexGuard lock(p.sqllock);
  forEachHashEntry(p.preparedQueryIDLookup, [&](const char* query, void* value) {
    long long id = *static_cast<long long*>(value);
    if (!sel.takes(id)) return true;
    addLine(out, line.data(),
            qxFormatQueryRecord(QX_EV_SQL_PREPARED_DISCOVERY, 0, id, query, line.data(), QX_QUERY_RECORD_SIZE));
    return sel.range;
  });
}

int countQueries(QXProxyInstance_t* app) {
  QXSQLProcessor_t& p = app->QXSQLProcessor;
  QXMutexGuard lock(p.sqllock);
  return p.preparedQueryIDLookup ? static_cast<int>(apr_hash_count(p.preparedQueryIDLookup)) : 0;
}

void collectResources(QXProxyInstance_t* app, Selection sel, Lines& out) {
  std::vector<char> line(QX_RESOURCE_RECORD_SIZE);
  getenableResourceLock();
  forEachHashEntry(app->resourceHashMap, [&](const char* url, void* value) {
    int64_t id = static_cast<QXEnableResource_t*>(value)->resourceID;
    if (!sel.takes(id)) return true;
    addLine(out, line.data(), qxFormatResourceRecord(id, url, line.data(), QX_RESOURCE_RECORD_SIZE));
    return sel.range;
  });
  releaseenableResourceLock();
}

void collectHeaders(QXProxyInstance_t*, Selection sel, Lines& out) {
  qxForEachHeaderEntry([&](std::string_view text, int id) {
    if (!sel.takes(id)) return true;
    char line[QX_RECORD6_MAX_BYTES + 1];
    addLine(out, line, qxFormatHeaderRecord(line, sizeof line, text, id));
    return sel.range;
  });
}

int countHeaders(QXProxyInstance_t*) { return qxHttpDictionarySize(); }

// Each exception map is walked under its own lock, taken by the operations the maps give for it.
struct ExceptionMapLock {
  void (*get)();
  void (*release)();
};
constexpr ExceptionMapLock kExceptionMapLocks[QX_EXCEPTION_TEXT_KINDS] = {
    {getexceptionClassNameLock, releaseexceptionClassNameLock},
    {getexceptionThrowingClassLock, releaseexceptionThrowingClassLock},
    {getexceptionThrowingMethodLock, releaseexceptionThrowingMethodLock},
    {getexceptionMessageLock, releaseexceptionMessageLock},
    {getexceptionCauseLock, releaseexceptionCauseLock},
};

template <QXExceptionText kKind>
void collectExceptionTexts(QXProxyInstance_t*, Selection sel, Lines& out) {
  const ExceptionMapLock& lock = kExceptionMapLocks[static_cast<int>(kKind)];
  lock.get();
  qxForEachExceptionText(kKind, [&](const char* text, int id) {
    if (!sel.takes(id)) return true;
    char line[QX_EXCEPTION_META_RECORD_MAX];
    addLine(out, line, qxFormatExceptionMetaRecord(line, sizeof line, qxExceptionMetaRecordOf(kKind), id, text));
    return sel.range;
  });
  lock.release();
}

template <QXExceptionText kKind>
int countExceptionTexts(QXProxyInstance_t*) {
  return qxExceptionTextCount(kKind);
}

int countNothing(QXProxyInstance_t*) { return 0; }

struct MetaCache {
  int record;
  void (*collect)(QXProxyInstance_t* app, Selection sel, Lines& out);
  int (*count)(QXProxyInstance_t* app);
};

// The walk order of a full re-send.
const MetaCache kCaches[] = {
    {QX_EV_METHOD_DISCOVERY, collectMethods, countMethods},
    {QX_EV_URL_DISCOVERY, collectHeaders, countHeaders},
    {QX_EV_BT_DISCOVERY, collectBts, countBts},
    {QX_EV_SQL_PREPARED_DISCOVERY, collectQueries, countQueries},
    {QX_EV_RESOURCE_DISCOVERY, collectResources, countNothing},
    {EXCEPTION_CLASS_RECORD_ID, collectExceptionTexts<QXExceptionText::Class>,
     countExceptionTexts<QXExceptionText::Class>},
    {THROWING_CLASS_RECORD_ID, collectExceptionTexts<QXExceptionText::ThrowingClass>,
     countExceptionTexts<QXExceptionText::ThrowingClass>},
    {THROWING_METHOD_RECORD_ID, collectExceptionTexts<QXExceptionText::ThrowingMethod>,
     countExceptionTexts<QXExceptionText::ThrowingMethod>},
    {EXCEPTION_MESSAGE_RECORD_ID, collectExceptionTexts<QXExceptionText::Message>,
     countExceptionTexts<QXExceptionText::Message>},
    {EXCEPTION_CAUSE_RECORD_ID, collectExceptionTexts<QXExceptionText::Cause>,
     countExceptionTexts<QXExceptionText::Cause>},
};

const MetaCache& cacheOf(int record) {
  for (const MetaCache& c : kCaches)
    if (c.record == record) return c;
  return kCaches[0];
}

// ---- Routes ----

void sendOnControl(const char* text, int len) { controlConnectionSendBuffer(text, len); }

// A record bound for the data connection while no data thread runs is named back to the collector.
void dumpOnDataConnection(QXProxyInstance_t* app, std::string_view record) {
  if (app->server.controlCommunicationBusyFlag.load()) {
    dumpData(record.data(), static_cast<int>(record.size()));
    return;
  }
  if (!record.empty() && record.back() == '\n') record.remove_suffix(1);
  char reply[kReplySize];
  int n = std::snprintf(reply, sizeof reply,
                        "qx_meta_data_rep:action=send_meta_data;result=Error :<Unable to write current Cached Record = "
                        "%.*s , on data connection, because currently there is no test running.>\n",
                        static_cast<int>(record.size()), record.data());
  if (n < 0) return;
  if (n >= kReplySize) {
    n = kReplySize - 1;
    reply[n - 1] = '\n';
  }
  sendOnControl(reply, n);
}

void route(QXProxyInstance_t* app, const ResendRequest& req, const Lines& lines) {
  for (const std::string& line : lines) {
    if (req.destination > 0) dumpOnDataConnection(app, line);
    if (req.destination == QX_META_TO_CONTROL || req.destination == QX_META_TO_BOTH)
      sendOnControl(line.data(), static_cast<int>(line.size()));
  }
}

void walkCache(QXProxyInstance_t* app, const ResendRequest& req, const MetaCache& cache, Selection sel) {
  if (req.destination < 0) return;
  Lines lines;
  cache.collect(app, sel, lines);
  route(app, req, lines);
}

// Record 11 marks a re-send on the data connection.
void dump11Record(QXProxyInstance_t* app, const ResendRequest& req, const char* what) {
  if (req.destination <= 0) return;
  char line[kReplySize];
  int n = qxFormatRecordLine(line, sizeof line, "%d,%lld,%s\n", QX_SENDING_META_DATA,
                             my_gettimeofday() - app->server.trvEpochDiffTime.load(), what);
  dumpOnDataConnection(app, std::string_view(line, static_cast<size_t>(n)));
}

void handleAllMetaDataSending(QXProxyInstance_t* app, const ResendRequest& req) {
  dump11Record(app, req, "All");
  for (const MetaCache& c : kCaches) walkCache(app, req, c, kEveryRecord);
}

void sendSummaryReport(QXProxyInstance_t* app) {
  char report[kSummarySize];
  int n = std::snprintf(
      report, sizeof report,
      "-------------------SummaryReport(CachedRecords)---------------------: \n"
      "Total no. of instrumented Methods(5 Records) : %d \n"
      "Total no. of Cached Pages(41 Records) : %d, \n"
      "Total Number of Cached URLs(7 Records) : %d, \n"
      "Total Number of cached SQL Query(22 Records) : %d, \n"
      "Total Number of Cached Headers(6 Records) : %d, \n"
      "Total Number of Cached Exception Classes(32 Records) : %d, \n"
      "Total Number of Cached ThrowingClasses(33 Records) : %d, \n"
      "Total Number of Cached ThrowingMethods(34 Records) : %d, \n"
      "Total Number of Cached Exception Messages (35 Records): %d \n"
      "Total Number of Cached Exception Cause (36 Records): %d \n"
      "-------------------SummaryReport(CachedRecords)---------------------\n",
      countMethods(app), 0, countBts(app), countQueries(app), cacheOf(QX_EV_URL_DISCOVERY).count(app),
      cacheOf(EXCEPTION_CLASS_RECORD_ID).count(app), cacheOf(THROWING_CLASS_RECORD_ID).count(app),
      cacheOf(THROWING_METHOD_RECORD_ID).count(app), cacheOf(EXCEPTION_MESSAGE_RECORD_ID).count(app),
      cacheOf(EXCEPTION_CAUSE_RECORD_ID).count(app));
  if (n > 0) sendOnControl(report, std::min(n, kSummarySize - 1));
}

// ---- One item of the record list ----

struct ItemType {
  std::string_view prefix;  // compared at the item's start
  int record;               // the cache walked; 0 for an item that re-sends nothing
  const char* name;         // the text of record 11
};

// "5", "6" and "7" are told by the first character alone.
const ItemType kItemTypes[] = {
    {"5", QX_EV_METHOD_DISCOVERY, "5"},        {"6", QX_EV_URL_DISCOVERY, "6"},
    {"7", QX_EV_BT_DISCOVERY, "7"},            {"21", QX_EV_SQL_PREPARED_DISCOVERY, "21"},
    {"32", EXCEPTION_CLASS_RECORD_ID, "32"},   {"33", THROWING_CLASS_RECORD_ID, "33"},
    {"34", THROWING_METHOD_RECORD_ID, "34"},   {"35", EXCEPTION_MESSAGE_RECORD_ID, "35"},
    {"41", 0, "41"},
};

const ItemType* itemTypeOf(const char* item) {
  for (const ItemType& t : kItemTypes)
    if (std::strncmp(item, t.prefix.data(), t.prefix.size()) == 0) return &t;
  return nullptr;
}

// "_N" selects id N; "_...+N" ids N and above; no "_" (or a negative N) every record.
Selection selectionOf(const char* item) {
  const char* under = std::strchr(item, '_');
  if (!under) return {-1, true};
  if (const char* plus = std::strchr(under, '+')) return {std::strtoll(plus + 1, nullptr, 10), true};
  return {std::strtoll(under + 1, nullptr, 10), false};
}

void checkAndSendCachedRecord(QXProxyInstance_t* app, const ResendRequest& req, const ItemType& type, const char* item) {
  if (const char* colon = std::strchr(item, ':'))
    QX_CTRL_LOG(1, "Info", "Meta-data item '%s' for time stamp %lld", item, std::strtoll(colon + 1, nullptr, 10));
  Selection sel = selectionOf(item);
  if (sel.index < 0) {
    dump11Record(app, req, type.name);
    sel = {sel.index, true};
  }
  if (type.record) walkCache(app, req, cacheOf(type.record), sel);
}

void handleItem(QXProxyInstance_t* app, ResendRequest& req, const char* item) {
  if (std::strncmp(item, "ALL", 3) == 0) {
    sendSummaryReport(app);
    handleAllMetaDataSending(app, req);
  } else if (std::strncmp(item, "Summary", 7) == 0) {
    sendSummaryReport(app);
  } else if (const ItemType* type = itemTypeOf(item)) {
    checkAndSendCachedRecord(app, req, *type, item);
  } else {
    std::snprintf(req.errorMessage, sizeof req.errorMessage, "Invalid Request recieved from client : '%s'\n", item);
  }
}

void sendErrorText(const ResendRequest& req) {
  int n = static_cast<int>(std::strlen(req.errorMessage));
  if (n > 0) sendOnControl(req.errorMessage, n);
}

}  // namespace

void processClientMessage(char* clientMsg) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !clientMsg) return;
  ResendRequest req;
  char* fields[kMaxRequestFields] = {};
  int n = qxlb_get_tokens_with_multi_delimiter(clientMsg, fields, ";", kMaxRequestFields);
  if (n > kDestinationField) req.destination = std::atoi(fields[kDestinationField]);
  if (n > kTraceLevelField) QX_CTRL_LOG(0, "Info", "Meta-data request trace level %d", std::atoi(fields[kTraceLevelField]));
  if (n <= kRecordListField) {
    handleAllMetaDataSending(app, req);
  } else {
    char* list = fields[kRecordListField];
    char listCopy[kReplySize];
    std::snprintf(listCopy, sizeof listCopy, "%s", list);
    char* items[kMaxRecordItems] = {};
    int m = qxlb_get_tokens_with_multi_delimiter(list, items, ",", kMaxRecordItems);
    if (m <= 0) std::snprintf(req.errorMessage, sizeof req.errorMessage, "Invalid Request : '%.1000s'\n", listCopy);
    for (int i = 0; i < m; ++i) handleItem(app, req, items[i]);
  }
  sendErrorText(req);
}

namespace {

constexpr int kMaxAgentFields = 7;
constexpr int kMaxAgentItems = 7;

// The id of the method in the current table, numbered with the next id when it has none yet; 0 when it
// cannot be. The lock is held throughout: no new version replaces the table while it is read.
int methodIdFor(const char* name) {
  getMethodHashMapLock();
  node_t* node = getCurrentMethodTable();
  methodPropProperties* r = node ? searchAndUpdateMethodHashMap(name, node, 0, 0, 0) : nullptr;
  const int id = r ? std::atomic_ref<const int>(r->methodId).load() : 0;
  releaseMethodHashMapLock();
  return id;
}

}  // namespace

void processAgentMessage(char* clientMsg, QXMetaReply reply, void* ctx) {
  if (!qxCurrentInstance() || !clientMsg || !reply) return;
  char* fields[kMaxAgentFields] = {};
  if (qxlb_get_tokens_with_multi_delimiter(clientMsg, fields, ";", kMaxAgentFields) != 2) return;
  char* items[kMaxAgentItems] = {};
  const int n = qxlb_get_tokens_with_multi_delimiter(fields[1], items, ",", kMaxAgentItems);
  for (int i = 0; i < n; ++i) {
    if (items[i][0] != '5') continue;
    const char* underscore = std::strchr(items[i], '_');
    if (!underscore || !underscore[1]) continue;  // names no method
    const char* name = underscore + 1;
    const int id = methodIdFor(name);
    if (id <= 0) {
      QX_CTRL_LOG(0, "Error", "No method id for '%.500s' asked by an agent", name);
      continue;
    }
    char line[kReplySize];
    int len = std::snprintf(line, sizeof line, "qx_meta_data_rep:result=5,%s,%d\n", name, id);
    if (len >= static_cast<int>(sizeof line)) {  // cut, still one line
      len = static_cast<int>(sizeof line) - 1;
      line[len - 1] = '\n';
    }
    reply(ctx, line, len);
  }
}

void dumpALLMetaDataOnTestStart() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  ResendRequest req;
  req.destination = QX_META_TO_DATA;
  handleAllMetaDataSending(app, req);
}
