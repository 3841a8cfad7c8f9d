#include "bt/QXBTTags.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "QXInstance.h"
#include "QXMonitorCommon.h"
#include "flowpath/QXPerThreadData.h"
#include "qxlb_codec.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mt_log.h"
#include "qxlb_read_section.h"
#include "qxlb_utiles.h"
#include "bt/QXBTMonitor.h"

namespace {

constexpr int kInitialBTLists = 128;
constexpr int kMaxTagEntries = 1024;
constexpr int kMaxQueryParams = 50;
constexpr int kQueryMax = 2047;

std::mutex parsers;  // one rebuild of the definitions at a time

QXBTMonitor_t* monitor() {
  QXProxyInstance_t* app = qxCurrentInstance();
  return app ? &app->QXBTMonitor : nullptr;
}

char* copyCut(const char* text) {
  auto* out = static_cast<char*>(std::calloc(QX_TAG_VALUE_MAX + 1, 1));
  if (out && text) std::snprintf(out, QX_TAG_VALUE_MAX + 1, "%s", text);
  return out;
}

void freeEntry(BTTagArray* e) {
  std::free(e->key);
  std::free(e->tagField);
  std::free(e->resolvedValue);
  std::free(e);
}

void freeList(BTTagArray* e) {
  while (e) {
    BTTagArray* next = e->next;
    freeEntry(e);
    e = next;
  }
}

BTTagArray* copyEntry(const BTTagArray& from) {
  auto* e = static_cast<BTTagArray*>(std::calloc(1, sizeof(BTTagArray)));
  if (!e) return nullptr;
  e->key = from.key ? strdup(from.key) : nullptr;
  e->tagField = from.tagField ? strdup(from.tagField) : nullptr;
  e->resolvedValue = from.resolvedValue ? strdup(from.resolvedValue) : nullptr;
  e->type = from.type;
  return e;
}

BTTagArray* copyList(const BTTagArray* from) {
  BTTagArray* head = nullptr;
  BTTagArray** tail = &head;
  for (; from; from = from->next)
    if (BTTagArray* e = copyEntry(*from)) {
      *tail = e;
      tail = &e->next;
    }
  return head;
}

void freeSet(QXTagDefinitions* set) {
  if (!set) return;
  freeList(set->global);
  for (int i = 0; i < set->size; ++i) freeList(set->perBT[i]);
  std::free(set->perBT);
  delete set;
}

bool growLists(QXTagDefinitions& set, int btId) {
  if (btId < set.size) return true;
  if (btId >= QX_BT_AGG_ARRAY_KEYWORD_MAX) return false;
  int size = set.size > 0 ? set.size : kInitialBTLists;
  while (btId >= size) size *= 2;
  auto* grown = static_cast<BTTagArray**>(std::realloc(set.perBT, sizeof(BTTagArray*) * size));
  if (!grown) return false;
  std::memset(grown + set.size, 0, sizeof(BTTagArray*) * (size - set.size));
  set.perBT = grown;
  set.size = size;
  return true;
}

QXTagDefinitions* cloneSet(const QXTagDefinitions* from) {
  auto* set = new (std::nothrow) QXTagDefinitions{};
  if (!set) return nullptr;
  if (!growLists(*set, from && from->size > 0 ? from->size - 1 : 0)) {
    delete set;
    return nullptr;
  }
  if (!from) return set;
  set->global = copyList(from->global);
  for (int i = 0; i < from->size; ++i) set->perBT[i] = copyList(from->perBT[i]);
  return set;
}

// Publishes the set; the old one goes once no reader can hold it.
void publish(QXBTMonitor_t& m, QXTagDefinitions* next) {
  m.currentSizeOfBTTagArray = next ? next->size : 0;
  QXTagDefinitions* old = m.btTagDefinitions.exchange(next, std::memory_order_seq_cst);
  qxWaitForReaders();
  freeSet(old);
}

const QXTagDefinitions* definitions() {
  QXBTMonitor_t* m = monitor();
  return m ? m->btTagDefinitions.load(std::memory_order_seq_cst) : nullptr;
}

void append(BTTagArray** head, BTTagArray* e) {
  while (*head) head = &(*head)->next;
  *head = e;
}

bool hasKey(const BTTagArray* e, const char* key) {
  for (; e; e = e->next)
    if (e->key && std::strcmp(e->key, key) == 0) return true;
  return false;
}

// The parsed entries of a list, each checked against the set being built.
void parseInto(QXTagDefinitions& set, char* list, int btId, bool global) {
  char* entries[kMaxTagEntries] = {};
  const int n = qxlb_get_tokens_with_multi_delimiter(list, entries, "&", kMaxTagEntries);
  for (int i = 0; i < n; ++i) {
    char* f[kMaxTagEntries + 2] = {};
    if (tokenize(entries[i], f, "%20", kMaxTagEntries) < 3) continue;
    const int type = std::atoi(f[1]);
    if (type == -1 || type < 0 || type > namespace_system) continue;
    char name[QX_TAG_VALUE_MAX + 1];  // names are kept cut, so they are compared cut
    std::snprintf(name, sizeof name, "%s", f[0]);
    // The proxy serves many applications: their static tags are those each registration carried.
    const bool fixed = QXProxy.proxyServerFlag ? TagExistsinStaticListProxy(name) : TagExistsinStaticList(name);
    if (fixed || hasKey(set.global, name)) continue;
    bool elsewhere = false;
    for (int b = 0; global && b < set.size && !elsewhere; ++b) elsewhere = hasKey(set.perBT[b], name);
    if (elsewhere) continue;
    auto* e = static_cast<BTTagArray*>(std::calloc(1, sizeof(BTTagArray)));
    if (!e) continue;
    e->key = copyCut(name);
    e->tagField = strdup(f[2]);
    e->type = static_cast<qx_tag_namespace>(type);
    if (e->type == namespace_inline) e->resolvedValue = copyCut(f[2]);
    if (!e->key || !e->tagField || (e->type == namespace_inline && !e->resolvedValue)) {
      freeEntry(e);
      continue;
    }
    append(global ? &set.global : &set.perBT[btId], e);
  }
}

// Builds the next set from the current one with `change`, then publishes it.
template <class Change>
void rebuild(Change change) {
  QXBTMonitor_t* m = monitor();
  if (!m) return;
  std::lock_guard<std::mutex> one(parsers);
  QXTagDefinitions* next = cloneSet(m->btTagDefinitions.load(std::memory_order_seq_cst));
  if (!next) return;
  if (!change(*next)) {
    freeSet(next);
    return;
  }
  publish(*m, next);
}

}  // namespace

void parse_global_tags(char* list) {
  if (!list) return;
  rebuild([&](QXTagDefinitions& set) {
    parseInto(set, list, 0, true);
    return true;
  });
}

void parse_tags(char* list, int bt_id) {
  if (!list || bt_id < 0) return;
  rebuild([&](QXTagDefinitions& set) {
    if (!growLists(set, bt_id)) return false;
    parseInto(set, list, bt_id, false);
    return true;
  });
}

void qxReplaceBTTagLists(const std::vector<QXBTTagList>& lists) {
  if (lists.empty()) return;
  rebuild([&](QXTagDefinitions& set) {
    for (const QXBTTagList& l : lists) {
      if (l.btId < 0 || !growLists(set, l.btId)) continue;
      freeList(set.perBT[l.btId]);
      set.perBT[l.btId] = nullptr;
      if (l.list.empty() || l.list == "-") continue;
      std::string copy = l.list;  // split in place
      parseInto(set, copy.data(), l.btId, false);
    }
    return true;
  });
}

void Free_BTTagArray(int btId) {
  rebuild([&](QXTagDefinitions& set) {
    if (btId < 0 || btId >= set.size) return false;
    freeList(set.perBT[btId]);
    set.perBT[btId] = nullptr;
    return true;
  });
}

void qxReplaceGlobalTags(char* list) {
  rebuild([&](QXTagDefinitions& set) {
    freeList(set.global);
    set.global = nullptr;
    if (list && std::strcmp(list, "-") != 0) parseInto(set, list, 0, true);
    return true;
  });
}

void Free_GlobalTagArray() {
  rebuild([](QXTagDefinitions& set) {
    freeList(set.global);
    set.global = nullptr;
    return true;
  });
}

void freeTagDefinitions() {
  QXBTMonitor_t* m = monitor();
  if (!m) return;
  std::lock_guard<std::mutex> one(parsers);
  publish(*m, nullptr);
}

int TagExistInGlobalList(const char* key) {
  QXReadSection reading;
  const QXTagDefinitions* set = definitions();
  if (!key || !set || !hasKey(set->global, key)) return 0;
  QX_LOG("CONTROL_THREAD", "Error", "Tag %s exists in the global tag list.", key);
  return 1;
}

int TagExistInPatternList(const char* key) {
  QXReadSection reading;
  const QXTagDefinitions* set = definitions();
  if (!key || !set) return 0;
  for (int b = 0; b < set->size; ++b)
    if (hasKey(set->perBT[b], key)) {
      QX_LOG("CONTROL_THREAD", "Error", "Tag %s exists in the patten list for btid %d.", key, b);
      return 1;
    }
  return 0;
}

namespace {

bool hasType(const BTTagArray* e, qx_tag_namespace type) {
  for (; e; e = e->next)
    if (e->type == type) return true;
  return false;
}

bool tagsOn() {
  QXProxyInstance_t* app = qxCurrentInstance();
  return app && app->QXSys.enableTagsSupport != 0;
}

// The thread's model, attached when the state has none yet; null when the thread has none.
QXMonitorDataModel* modelOf(QXPerThreadData_t* qxTD) {
  if (!qxTD) return nullptr;
  if (!qxTD->tlMonitorDataModel) checkAndInitMonitorDataModel(qxTD);
  return qxTD->tlMonitorDataModel;
}

bool makeRoom(QXMonitorDataModel& model, int btId) {
  if (btId < 0 || btId >= QX_BT_AGG_ARRAY_KEYWORD_MAX) return false;
  if (btId < model.currentSizeOfBTPerThreadArray) return true;
  int size = model.currentSizeOfBTPerThreadArray > 0 ? model.currentSizeOfBTPerThreadArray : kInitialBTLists;
  while (btId >= size) size *= 2;
  auto* grown = static_cast<void**>(std::realloc(model.btPerThreadArray, sizeof(void*) * size));
  if (!grown) return false;
  std::memset(grown + model.currentSizeOfBTPerThreadArray, 0,
              sizeof(void*) * (size - model.currentSizeOfBTPerThreadArray));
  model.btPerThreadArray = grown;
  model.currentSizeOfBTPerThreadArray = size;
  return true;
}

BTTagArray*& listOf(QXMonitorDataModel& model, int btId) {
  return reinterpret_cast<BTTagArray*&>(model.btPerThreadArray[btId]);
}

// Stores `value` (cut at 254) as the thread's value of the definition's tag.
void update_or_add_bt_tag_per_thread(QXMonitorDataModel& model, int btId, const BTTagArray& def, const char* value) {
  QXMutexGuard holding(model.lockForBT);
  if (!makeRoom(model, btId)) return;
  BTTagArray** slot = &listOf(model, btId);
  for (BTTagArray* e = *slot; e; e = e->next)
    if (e->type == def.type && std::strcmp(e->key, def.key) == 0) {
      if (char* copy = copyCut(value)) {
        std::free(e->resolvedValue);
        e->resolvedValue = copy;
      }
      return;
    }
  auto* e = static_cast<BTTagArray*>(std::calloc(1, sizeof(BTTagArray)));
  if (!e) return;
  e->key = strdup(def.key);
  e->resolvedValue = copyCut(value);
  e->type = def.type;
  if (!e->key || !e->resolvedValue) {
    freeEntry(e);
    return;
  }
  append(slot, e);
}

// The value of parameter `name` in a query string: the first match; the scan stops at a parameter
// without '='.
bool queryValue(const char* query, const char* name, char* out, size_t size) {
  char decoded[kQueryMax + 1] = {};
  decodeurlencoding(decoded, query, kQueryMax);
  char* params[kMaxQueryParams] = {};
  const int n = qxlb_get_tokens_with_multi_delimiter(decoded, params, "&", kMaxQueryParams);
  for (int i = 0; i < n; ++i) {
    char* eq = std::strchr(params[i], '=');
    if (!eq) return false;
    *eq = '\0';
    if (std::strcmp(params[i], name) == 0) {
      std::snprintf(out, size, "%s", eq + 1);
      return true;
    }
  }
  return false;
}

void process_each_record(QXMonitorDataModel& model, const char* key, const char* value, int btId,
                         qx_tag_namespace type, const BTTagArray* defs) {
  for (const BTTagArray* d = defs; d; d = d->next) {
    if (d->type != type) continue;
    if (type == namespace_http_url_query_param) {
      char found[kQueryMax + 1];
      if (key && queryValue(key, d->tagField, found, sizeof found))
        update_or_add_bt_tag_per_thread(model, btId, *d, found);
    } else if (key && value && std::strcmp(d->tagField, key) == 0) {
      update_or_add_bt_tag_per_thread(model, btId, *d, value);
    }
  }
}

}  // namespace

int is_tag_applied_globally(int btId, qx_tag_namespace type) {
  QXReadSection reading;
  const QXTagDefinitions* set = definitions();
  return set && hasType(set->global, type) ? 1 : 0;
}

int is_tag_applied_per_bt_or_globally(int btId, qx_tag_namespace type) {
  if (!tagsOn()) return 0;
  {
    QXReadSection reading;
    const QXTagDefinitions* set = definitions();
    if (set && btId >= 0 && btId < set->size && hasType(set->perBT[btId], type)) return 1;
  }
  return is_tag_applied_globally(btId, type);
}

void resolveTransactionTag(QXPerThreadData_t* qxTD, const char* key, const char* value, int btId,
                           qx_tag_namespace type) {
  if (type != namespace_http_url_query_param && type != namespace_http_request_headers &&
      type != namespace_http_response_headers)
    return;
  QXMonitorDataModel* model = modelOf(qxTD);
  if (!model) return;
  const bool header = type != namespace_http_url_query_param;
  char name[1024] = {};
  char decoded[4096] = {};
  if (header && key) decodeurlencoding(name, key, sizeof name - 1);
  if (header && value) decodeurlencoding(decoded, value, sizeof decoded - 1);
  const char* k = header ? (key && *key ? name : nullptr) : key;
  const char* v = header ? (value && *value ? decoded : nullptr) : value;
  QXReadSection reading;
  const QXTagDefinitions* set = definitions();
  if (!set) return;
  process_each_record(*model, k, v, btId, type, set->global);
  if (btId >= 0 && btId < set->size) process_each_record(*model, k, v, btId, type, set->perBT[btId]);
}

void resolveInlineTag(QXPerThreadData_t* qxTl, int btId) {
  QXMonitorDataModel* model = modelOf(qxTl);
  if (!model) return;
  QXReadSection reading;
  const QXTagDefinitions* set = definitions();
  if (!set) return;
  auto storeInline = [&](const BTTagArray* defs) {
    for (const BTTagArray* d = defs; d; d = d->next)
      if (d->type == namespace_inline && d->resolvedValue)
        update_or_add_bt_tag_per_thread(*model, btId, *d, d->resolvedValue);
  };
  storeInline(set->global);
  if (btId >= 0 && btId < set->size) storeInline(set->perBT[btId]);
}

const BTTagArray* qxResolvedTags(const QXPerThreadData_t* qxTD, int btId) {
  const QXMonitorDataModel* model = qxTD ? qxTD->tlMonitorDataModel : nullptr;
  if (!model || btId < 0 || btId >= model->currentSizeOfBTPerThreadArray || !model->btPerThreadArray) return nullptr;
  return static_cast<const BTTagArray*>(model->btPerThreadArray[btId]);
}

void Free_BTPerThreadArray(int btID, QXMonitorDataModel* model) {
  if (!model || !model->btPerThreadArray || btID < 0 || btID >= model->currentSizeOfBTPerThreadArray) return;
  freeList(static_cast<BTTagArray*>(model->btPerThreadArray[btID]));
  model->btPerThreadArray[btID] = nullptr;
}

void Free_BTPerThreadArray(QXMonitorDataModel* model) {
  if (!model || !model->btPerThreadArray) return;
  for (int i = 0; i < model->currentSizeOfBTPerThreadArray; ++i) {
    freeList(static_cast<BTTagArray*>(model->btPerThreadArray[i]));
    model->btPerThreadArray[i] = nullptr;
  }
}
