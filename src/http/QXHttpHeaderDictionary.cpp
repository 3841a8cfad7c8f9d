#include "http/QXHttpHeaderDictionary.h"

#include <apr_pools.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "QXDataDispatcher.h"
#include "QXDataPool.h"
#include "QXInstance.h"
#include "QXMain.h"
#include "QXTextIdCopies.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"

namespace {

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Entry {
  std::string type;  // direction of a header list file line; empty for entries added at run time
  int id = 0;
  bool valueAsId = false;
};

template <class Value>
using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;

}  // namespace

struct QXHttpDictionary {
  std::mutex lock;                 // guards everything below and the instance's httpid
  std::atomic<bool> exists{false};  // the holder: lookups find nothing before it is made
  TextMap<Entry> map;
  // Moves on whenever an entry changes its id or mark or entries go: the threads' copies are dropped.
  std::atomic<unsigned long long> generation{qxTextIdCopiesNewGeneration()};
  std::atomic<long long> dropped{0};
  bool dropLogged = false;
  bool unsafeLogged = false;
};

namespace {

std::mutex creation;

// Each thread keeps what it has looked up, by value: a known text costs no lock.
thread_local QXTextCopies<QXHeaderId, QX_HTTP_THREAD_COPIES_MAX, SIZE_MAX, QX_HTTP_THREAD_COPY_TEXT_MAX, false> copies;

QXHttpDictionary* dictionaryOf(QXProxyInstance_t* app) {
  return app ? app->httpHashMapNode.load(std::memory_order_acquire) : nullptr;
}

apr_status_t releaseDictionary(void* slot) {
  delete static_cast<std::atomic<QXHttpDictionary*>*>(slot)->exchange(nullptr);
  return APR_SUCCESS;
}

QXHttpDictionary* ensureDictionary(QXProxyInstance_t* app) {
  if (!app) return nullptr;
  std::lock_guard<std::mutex> once(creation);
  QXHttpDictionary* dict = dictionaryOf(app);
  if (dict || !app->control_pool) return dict;
  dict = new (std::nothrow) QXHttpDictionary;
  if (!dict) {
    QX_MEM_OUT_OF_MEMORY("HTTP header dictionary", static_cast<long long>(sizeof(QXHttpDictionary)), -1);
    QX_LOG("CONTROL_THREAD", "Error", "No memory for the HTTP header dictionary");
    return nullptr;
  }
  QX_MEM_MALLOCED("HTTP header dictionary", dict, static_cast<long long>(sizeof(QXHttpDictionary)), -1);
  app->httpHashMapNode.store(dict, std::memory_order_release);
  QXMutexGuard pool(app->controlPoolLock);
  apr_pool_cleanup_register(app->control_pool, &app->httpHashMapNode, releaseDictionary, apr_pool_cleanup_null);
  return dict;
}

bool dataThreadRuns(const QXProxyInstance_t* app) { return app->QXBCISetting.data_thread_running.load() == 1; }

void countDrop(QXHttpDictionary& d, std::string_view text) {
  d.dropped.fetch_add(1, std::memory_order_relaxed);
  if (d.dropLogged) return;
  d.dropLogged = true;
  QX_LOG("CONTROL_THREAD", "Error",
         "HTTP header dictionary holds %d entries: '%.64s' and later new headers of this run get no id", 
         QX_HTTP_DICTIONARY_MAX_ENTRIES, std::string(text).c_str());
}

// Record 6 carries the text as it is: a line break or a comma in it (only a header name from request data
// can hold one, values are escaped) would end the record early or shift its id. Such a text gets no id.
bool breaksRecord6(QXHttpDictionary& d, std::string_view text) {
  if (text.find_first_of("\r\n,") == std::string_view::npos) return false;
  if (!d.unsafeLogged) {
    d.unsafeLogged = true;
    char shown[256];
    escapeURLEncoding(shown, sizeof shown, std::string(text.substr(0, 80)).c_str());
    QX_LOG("CONTROL_THREAD", "Error",
           "HTTP header name '%s' holds a line break or a comma: it and later such names get no id", shown);
  }
  return true;
}

// Gives `text` the next id and announces it by record 6 while the data thread runs; the caller holds the
// lock. Null when it cannot be added, or when the pool refused its record 6.
Entry* updateHttpHashMapNode(QXProxyInstance_t* app, QXHttpDictionary& d, std::string_view text,
                             std::string_view type) {
  if (breaksRecord6(d, text)) return nullptr;
  char line[QX_RECORD6_MAX_BYTES + 1];
  int n = qxFormatHeaderRecord(line, sizeof line, text, app->httpid);
  if (n == 0) {
    QX_LOG("CONTROL_THREAD", "Error", "HTTP header text of %zu bytes is too long for its announcement: no id given",
                text.size());
    return nullptr;
  }
  auto found = d.map.find(text);
  if (found == d.map.end() && d.map.size() >= static_cast<size_t>(QX_HTTP_DICTIONARY_MAX_ENTRIES)) {
    countDrop(d, text);
    return nullptr;
  }
  // A text whose record 6 the pool refused gets no id this time; its next use tries again. With no data
  // thread, the next data connection announces it ahead of the pool.
  if (dataThreadRuns(app) && !qxDumpAnnouncement(line, n)) return nullptr;
  if (found == d.map.end()) found = d.map.emplace(std::string(text), Entry{}).first;
  Entry& e = found->second;
  e = Entry{std::string(type), app->httpid++, false};
  return &e;
}

QXHeaderId idOf(const Entry& e) { return QXHeaderId{e.id, e.valueAsId}; }

void bumpGeneration(QXHttpDictionary& d) {
  d.generation.store(qxTextIdCopiesNewGeneration(), std::memory_order_release);
}

}  // namespace

int qxFormatHeaderRecord(char* line, size_t size, std::string_view text, int id) {
  int n = std::snprintf(line, size, "%d,%.*s,%d\n", QX_EV_URL_DISCOVERY, static_cast<int>(text.size()), text.data(), id);
  return n > 0 && n <= QX_RECORD6_MAX_BYTES && static_cast<size_t>(n) < size ? n : 0;
}

void QXHttpInit() { ensureDictionary(qxCurrentInstance()); }

void initHttpHashMapNode() {
  if (QXHttpDictionary* d = ensureDictionary(qxCurrentInstance())) {
    std::lock_guard<std::mutex> g(d->lock);
    d->exists.store(true, std::memory_order_release);
  }
}

bool httpDictionaryExists() {
  QXHttpDictionary* d = dictionaryOf(qxCurrentInstance());
  return d && d->exists.load(std::memory_order_acquire);
}

bool searchAndUpdatehttpHashMapNode(std::string_view text, bool add, QXHeaderId* out) {
  QXProxyInstance_t* app = qxCurrentInstance();
  QXHttpDictionary* d = dictionaryOf(app);
  if (!d || !d->exists.load(std::memory_order_acquire)) return false;
  qxTextIdCopiesFollow(copies, d, d->generation.load(std::memory_order_acquire));
  if (qxTextIdCopiesFind(copies, text, out)) return true;
  QXHeaderId got;
  {
    std::lock_guard<std::mutex> g(d->lock);
    auto found = d->map.find(text);
    if (found != d->map.end()) {
      got = idOf(found->second);
    } else {
      Entry* e = add ? updateHttpHashMapNode(app, *d, text, {}) : nullptr;
      if (!e) return false;
      got = idOf(*e);
    }
  }
  qxTextIdCopiesKeep(copies, text, got);
  *out = got;
  return true;
}

bool httpHeaderDirection(std::string_view name, char* type, int size) {
  QXHttpDictionary* d = dictionaryOf(qxCurrentInstance());
  if (!d || !d->exists.load(std::memory_order_acquire) || size <= 0) return false;
  std::lock_guard<std::mutex> g(d->lock);
  auto found = d->map.find(name);
  if (found == d->map.end()) return false;
  std::snprintf(type, static_cast<size_t>(size), "%s", found->second.type.c_str());
  return true;
}

void updateHashMapForhdrListForValueAsId(const char* list) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !list || !*list) return;
  if (app->qxHttpReqCaptureSettings.captureLevel == 0 && app->qxHttpRespCaptureSettings.captureLevel == 0) return;
  QXHttpDictionary* d = dictionaryOf(app);
  if (!d || !d->exists.load(std::memory_order_acquire)) return;
  std::string work(list);
  std::vector<char*> names(1024);
  int n = qxlb_get_tokens_with_multi_delimiter(work.data(), names.data(), ",", static_cast<int>(names.size()));
  std::lock_guard<std::mutex> g(d->lock);
  bool changed = false;
  for (int i = 0; i < n; ++i) {
    auto found = d->map.find(std::string_view(names[i]));
    Entry* e = found != d->map.end() ? &found->second : updateHttpHashMapNode(app, *d, names[i], {});
    if (!e || e->valueAsId) continue;
    e->valueAsId = true;
    changed = true;
  }
  if (changed) bumpGeneration(*d);
}

namespace {

// One line of the header list file: "name|direction|..."; comments, empty and short lines are skipped.
void readHeaderListLine(QXProxyInstance_t* app, QXHttpDictionary& d, std::string_view line) {
  if (line.empty() || line[0] == '#' || line[0] == '\r') return;
  const size_t bar1 = line.find('|');
  const size_t bar2 = bar1 == std::string_view::npos ? bar1 : line.find('|', bar1 + 1);
  if (bar2 == std::string_view::npos || bar1 == 0) {
    QX_LOG("CONTROL_THREAD", "Error", "HTTP header list line '%.*s' is not 'name|direction|': skipped",
                static_cast<int>(std::min<size_t>(line.size(), 256)), line.data());
    return;
  }
  updateHttpHashMapNode(app, d, line.substr(0, bar1), line.substr(bar1 + 1, bar2 - bar1 - 1));
}

constexpr size_t kListLineMax = 1023;

void readHttpHeaderListFile(QXProxyInstance_t* app, QXHttpDictionary& d, std::string_view text) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    readHeaderListLine(app, d, line.substr(0, kListLineMax));
  }
}

}  // namespace

void setHttpHashMapNode(const char* fileText) {
  QXProxyInstance_t* app = qxCurrentInstance();
  QXHttpDictionary* d = ensureDictionary(app);
  if (!d || !fileText) return;
  {
    std::lock_guard<std::mutex> g(d->lock);
    d->exists.store(true, std::memory_order_release);
    readHttpHeaderListFile(app, *d, fileText);
    bumpGeneration(*d);
  }
  updateHashMapForhdrListForValueAsId(app->qxHttpCapture.hdrListValue);
}

void free_HttpHashMapNode() {
  QXHttpDictionary* d = dictionaryOf(qxCurrentInstance());
  if (!d) return;
  std::lock_guard<std::mutex> g(d->lock);
  d->map.clear();
  d->dropped.store(0, std::memory_order_relaxed);
  d->dropLogged = false;
  d->unsafeLogged = false;
  bumpGeneration(*d);
}

void qxForEachHeaderEntry(const std::function<bool(std::string_view text, int id)>& visit) {
  QXHttpDictionary* d = dictionaryOf(qxCurrentInstance());
  if (!d || !d->exists.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> g(d->lock);
  for (const auto& [text, entry] : d->map)
    if (!visit(text, entry.id)) return;
}

bool qxAnnounceHeaderEntries(bool (*write)(const char* data, int len)) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !dataThreadRuns(app)) return true;
  std::vector<std::pair<int, std::string>> lines;
  qxForEachHeaderEntry([&](std::string_view text, int id) {
    char line[QX_RECORD6_MAX_BYTES + 1];
    if (int n = qxFormatHeaderRecord(line, sizeof line, text, id)) lines.emplace_back(id, std::string(line, n));
    return true;
  });
  std::sort(lines.begin(), lines.end());
  for (const auto& [id, line] : lines) {
    if (!write)
      dumpData(line.data(), static_cast<int>(line.size()));
    else if (!write(line.data(), static_cast<int>(line.size())))
      return false;
  }
  return true;
}

int qxHeaderCopiesOfThisThread() { return static_cast<int>(copies.known.size()); }

long long qxHttpDictionaryDrops() {
  QXHttpDictionary* d = dictionaryOf(qxCurrentInstance());
  return d ? d->dropped.load(std::memory_order_relaxed) : 0;
}

int qxHttpDictionarySize() {
  QXHttpDictionary* d = dictionaryOf(qxCurrentInstance());
  if (!d) return 0;
  std::lock_guard<std::mutex> g(d->lock);
  return static_cast<int>(d->map.size());
}
