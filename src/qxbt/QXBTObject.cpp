#include "qxbt/QXBTObject.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>

#include "QXDataDispatcher.h"
#include "bt/QXBTManager.h"
#include "flowpath/QXPerThreadData.h"
#include "QXInstance.h"
#include "qxlb_codec.h"
#include "qxbt/qxbt_read_section.h"
#include "qxbt/qxbt_rule_file.h"
#include "qxlb_mem_pool.h"
#include "qxlb_utiles.h"
#include "qxbt/qxbt_rule_executor.h"
#include "qxbt/qxbt_rule_parser.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mt_log.h"

namespace {

constexpr int kStatusCodes = 600;

// Thresholds are read while a configuration step may store new ones.
int loadThreshold(const int& value) {
  return std::atomic_ref<int>(const_cast<int&>(value)).load(std::memory_order_relaxed);
}

// The value of the global rule's header in the header list: the header's
// pair starts the list or follows an "&", and its value runs to the next "&"
// or to the end of the list.
std::optional<std::string_view> headerValueIn(const QXBTGlobalRule* rule, const char* list) {
  if (!rule || !list || !rule->header[0]) return std::nullopt;
  const std::string_view text(list);
  const std::string_view name(rule->header);
  for (size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    if (at != 0 && text[at - 1] != '&') continue;
    const size_t from = at + name.size();
    const size_t end = std::min(text.find('&', from), text.size());
    return text.substr(from, end - from);
  }
  return std::nullopt;
}

const char* copyHeaderValue(const QXBTGlobalRule* rule, const char* list, char* out, size_t size) {
  std::optional<std::string_view> value = headerValueIn(rule, list);
  if (!value || size == 0) return nullptr;
  const size_t n = std::min(value->size(), size - 1);
  std::memcpy(out, value->data(), n);
  out[n] = '\0';
  return out;
}

// Pattern naming: the URL tables give an id, the header patterns may refine
// it; the BT bound to that id in the store is the request's BT. Only the URL
// goes into trace lines: a query string can carry what must not be logged.
BTObject* btOfPatternRules(const QXBTRuleStore* store, const char* url, const char* params, const char* header,
                           const char* method) {
  const int urlLen = static_cast<int>(std::strlen(url));
  int id = qxlb_state_machine_get(&store->stateMachine, url, urlLen, params, params ? static_cast<int>(std::strlen(params)) : 0,
                                  method, method ? static_cast<int>(std::strlen(method)) : 0);
  if (id > QX_BT_OTHERS_ID)
    id = getBTHeader(&store->stateMachineHeader, header, header ? static_cast<int>(std::strlen(header)) : 0, id);
  if (id == -2) {
    QX_BT_LOG(2, "Info", "Pattern rule : Got id = '%d', excluding for complete_url = '%s'", id, url);
    return nullptr;
  }
  if (id < QX_BT_OTHERS_ID) {
    QX_BT_LOG(0, "Error", "Pattern rule : Got id = '%d', setting to 1 for complete_url = '%s'", id, url);
    id = QX_BT_OTHERS_ID;
  }
  if (static_cast<size_t>(id) >= store->by_id.size()) {
    QX_BT_LOG(1, "Error", "aggDataArraySize(%d) <= id(%d), hence no btobj found", static_cast<int>(store->by_id.size()), id);
    return nullptr;
  }
  return store->by_id[static_cast<size_t>(id)];
}

}  // namespace

void setBTDefaultThreshold(BTObject* obj, int slow, int verySlow) {
  if (obj && !obj->own_threshold.load(std::memory_order_relaxed)) setBTThreshold(obj, slow, verySlow);
}

int getBTCategoryBasedOnThresold(QXPerThreadData_t* state, const BTThreshold_t* thresholds, long long durationMs) {
  if (!thresholds) return QX_BT_CAT_NORMAL;
  if (durationMs < static_cast<long long>(loadThreshold(thresholds->slow))) {
    const QXSys_t* sys = qxCurrentSys();
    if (state && sys && sys->bciInstrSessionPct == 0 && sys->captureMethodForAllFP == 1) state->tlIsFPCaptured = 0;
    return QX_BT_CAT_NORMAL;
  }
  if (durationMs < static_cast<long long>(loadThreshold(thresholds->very_slow))) return QX_BT_CAT_SLOW;
  return QX_BT_CAT_VERY_SLOW;
}

int findCategoryOfBT(const BTThreshold_t* thresholds, long long durationMs, int statusCode,
                     QXPerThreadData_t* state) {
  const QXProxyInstance_t* app = qxCurrentInstance();
  if (app && statusCode >= 0 && statusCode < kStatusCodes && app->QXBCISetting.btErrorArray[statusCode] == 'F')
    return QX_BT_CAT_ERROR;
  return getBTCategoryBasedOnThresold(state, thresholds, durationMs);
}

char* getBtBaseOnHeader(char* btHeader_val) {
  QXBTReadSection reading;
  std::optional<std::string_view> value = headerValueIn(currentGlobalRule(), btHeader_val);
  if (!value) return nullptr;
  char* start = btHeader_val + (value->data() - btHeader_val);
  start[-1] = '\0';
  start[value->size()] = '\0';
  return start;
}

BTObject* get_obj_from_bt_name(const char* url, const char* urlParams, const char* header,
                               apr_thread_mutex_t* updateBTLock, const char* httpMethod) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !url) return nullptr;
  char name[QX_BT_NAME_SIZE] = "";
  {
    QXBTReadSection reading;
    const QXBTRuleStore* store = qxbt_current_rule_store(app);
    if (store && store->bt_rule == QX_BT_RULE_PATTERN)
      return btOfPatternRules(store, url, urlParams, header, httpMethod);
    if (store && store->custom_rule.rule_mode != 0) {
      qxbt_execute_custom_rule(&store->custom_rule, &store->qx_trie_node, url, nullptr, nullptr, name, sizeof name);
    } else {
      const QXBTGlobalRule* rule = qxbt_global_rule_of(app, store);
      char value[QX_BT_NAME_SIZE];
      const char* headerValue = copyHeaderValue(rule, header, value, sizeof value);
      execute_global_rule(rule, url, urlParams, httpMethod, headerValue, name, sizeof name);
    }
  }
  // A request that the rule leaves unnamed gets no BT (and draws no id).
  if (!name[0]) return nullptr;
  QXMutexGuard holding(updateBTLock);
  return updateBTObject(name);
}

int setHttpReqHeaderBT(QXPerThreadData_t* state, const char* header) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !state || !header) return 0;
  QXBTReadSection reading;
  const QXBTRuleStore* store = qxbt_current_rule_store(app);
  if (!store) return 0;
  return applyHeaderRules(store->request_rules, header, state) > 0 ? 1 : 0;
}

namespace {
constexpr int kResponseHeaderSize = 1024;
}

extern "C" QX_EXPORT void setHttpRespHeaderBT(qxBTHandle qxTD, const char* header_buf) {
  if (!qxTD || !header_buf || !header_buf[0]) return;
  QXStateHold hold(qxAcquireState(qxTD));
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!hold.state || !app) return;
  char escaped[kResponseHeaderSize];
  escapeURLEncodingForHttp(escaped, sizeof escaped, header_buf);
  QXBTReadSection reading;
  const QXBTRuleStore* store = qxbt_current_rule_store(app);
  if (store) applyHeaderRules(store->response_rules, escaped, hold.state);
}
