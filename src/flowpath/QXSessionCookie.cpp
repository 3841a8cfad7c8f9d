#include "flowpath/QXSessionCookie.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "QXMethodManager.h"
#include "flowpath/QXPerThreadData.h"
#include "QXInstance.h"
#include "qxlb_mem_pool.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"

namespace {

char* newCookieText() { return static_cast<char*>(std::calloc(QX_COOKIE_TEXT_SIZE, 1)); }

}  // namespace

char* getQXSessionCookie(QXPerThreadData_t* qxTD) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !qxTD || app->QXSys.enableQXSession == 0) return nullptr;
  char* text = newCookieText();
  if (!text) return nullptr;
  std::snprintf(text, QX_COOKIE_TEXT_SIZE, "%lld-%lld-%lld-%d-%d-%d-%d-%d-%d-%d", qxTD->qxSessionId,
                qxTD->tlTestRunNumber, qxTD->prev_fp_start_time, qxTD->instrumented, qxTD->btCategory,
                qxTD->exceptionCount, qxTD->totalFpcount, qxTD->tierID, qxTD->qxAppServerID, qxTD->appID);
  return text;
}

void parseYVCookieStr(const char* YVCokieStr, QXPerThreadData_t* qxTD) {
  if (!qxTD) return;
  if (!YVCokieStr || !*YVCokieStr) {
    QX_FP_LOG(0, "Error", "Error in setting YVcookie string :");
    return;
  }
  char copy[QX_COOKIE_TEXT_SIZE];
  std::snprintf(copy, sizeof copy, "%s", YVCokieStr);
  char* t[4] = {};
  if (qxlb_get_tokens_with_multi_delimiter(copy, t, "-", 4) < 4) {
    char shown[256];
    escapeURLEncoding(shown, sizeof shown, YVCokieStr);
    QX_FP_LOG(0, "Error", "Error in parsing YVcookie Invalid string : %s", shown);
    return;
  }
  // strtoll saturates: an overlong number reads as the largest one.
  qxTD->trvSID = std::strtoll(t[0], nullptr, 10);
  qxTD->QXPageID = std::strtoll(t[3], nullptr, 10);
}

char* getCustomHeaderText(QXPerThreadData_t* qxTD) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !qxTD || app->QXSys.headerInResponse == 0) return nullptr;
  char* text = newCookieText();
  if (!text) return nullptr;
  std::snprintf(text, QX_COOKIE_TEXT_SIZE, "%lld_%lld_%d", qxTD->flowpathInstance,
                static_cast<long long>(app->server.TestRunIDValue.load()), qxTD->btCategory);
  return text;
}

extern "C" {

QX_EXPORT char* getCustomHeader(qxBTHandle bt_handle) {
  QXStateHold hold(qxAcquireState(bt_handle));
  return getCustomHeaderText(hold.state);
}

QX_EXPORT void freePtr(char* ptr) {
  if (!ptr) {
    QX_CTRL_LOG(1, "Info", "ptr passed from agent is null");
    return;
  }
  std::free(ptr);
}

QX_EXPORT int enableYVQXSession(void) {
  QXProxyInstance_t* app = qxCurrentInstance();
  return app ? app->QXSys.enableQXSession : 0;
}

QX_EXPORT int enableKLQXSession(void) {
  QXProxyInstance_t* app = qxCurrentInstance();
  return app ? app->QXSys.enableUpdateLogMsgForKL.load() : 0;
}

QX_EXPORT int getArgValueForCustomLog(const char* methodName) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !methodName) return 0;
  // Under the lock the current version cannot be replaced and freed while it is read.
  getMethodHashMapLock();
  node_t* table = app->methodHashMapNode.load(std::memory_order_acquire);
  methodPropProperties* m = table ? getMethodPropFromMethodName(methodName, table) : nullptr;
  int index = !table ? 0 : m ? m->methodArgIndex : -1;
  releaseMethodHashMapLock();
  return index;
}

}  // extern "C"

// ---- Thread-key map ----

struct QXThreadKeyMap {
  std::mutex lock;  // every reader and writer of `states`
  std::unordered_map<std::string, QXPerThreadData_t*> states;
};

namespace {

QXThreadKeyMap* threadKeyMap(QXProxyInstance_t* app, bool create) {
  QXThreadKeyMap* map = app->qxTDHashMap.load(std::memory_order_acquire);
  if (map || !create) return map;
  auto* made = new (std::nothrow) QXThreadKeyMap();
  if (!made) return nullptr;
  if (app->qxTDHashMap.compare_exchange_strong(map, made, std::memory_order_acq_rel)) return made;
  delete made;  // another thread made it first
  return map;
}

}  // namespace

void set_value(const char* TLS, QXPerThreadData_t* qxTD) {
  QXProxyInstance_t* app = qxCurrentInstance();
  QXThreadKeyMap* map = app && TLS && qxTD ? threadKeyMap(app, true) : nullptr;
  if (!map) return;
  std::lock_guard<std::mutex> g(map->lock);
  try {
    map->states[TLS] = qxTD;
    qxTD->threadKeyRegistered.store(1, std::memory_order_release);
  } catch (const std::bad_alloc&) {
    QX_FP_LOG(0, "Error", "No memory to file the transaction under its thread key");
  }
}

QXPerThreadData_t* searchqxTDfromHashMap(const char* tls) {
  QXProxyInstance_t* app = qxCurrentInstance();
  QXThreadKeyMap* map = app && tls ? threadKeyMap(app, false) : nullptr;
  if (!map) return nullptr;
  std::lock_guard<std::mutex> g(map->lock);
  auto it = map->states.find(tls);
  return it == map->states.end() ? nullptr : it->second;
}

void qxForgetThreadKeys(QXPerThreadData_t* qxTD) {
  QXProxyInstance_t* app = qxCurrentInstance();
  QXThreadKeyMap* map = app && qxTD ? threadKeyMap(app, false) : nullptr;
  // A state filed under no thread key (the common case) takes no lock.
  if (!map || !qxTD->threadKeyRegistered.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> g(map->lock);
  if (!qxTD->threadKeyRegistered.load(std::memory_order_relaxed)) return;
  std::erase_if(map->states, [qxTD](const auto& entry) { return entry.second == qxTD; });
  qxTD->threadKeyRegistered.store(0, std::memory_order_relaxed);
}

extern "C" QX_EXPORT void traverseqxTDhash(void) {
  QXProxyInstance_t* app = qxCurrentInstance();
  QXThreadKeyMap* map = app ? threadKeyMap(app, false) : nullptr;
  if (!map) return;
  std::lock_guard<std::mutex> g(map->lock);
  for (const auto& [key, state] : map->states)
    QX_FP_LOG(0, "Info", "key = %s, value = %p", key.c_str(), static_cast<void*>(state));
}

void setValue(const char* QXCokieStr, QXPerThreadData_t* qxTD) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !qxTD) return;
  qxTD->qxSessionId = qxTD->flowpathInstance;
  qxTD->tlTestRunNumber = app->server.TestRunIDValue.load();
  qxTD->prev_fp_start_time = qxTD->tlFlowPathTimeStampInMS;
  qxTD->instrumented = qxTD->tlIsFPCaptured ? 1 : 0;
  qxTD->btCategory = 9;
  qxTD->exceptionCount = 0;
  qxTD->totalFpcount = 1;
  qxTD->tierID = app->QXBCISetting.tierID;
  qxTD->qxAppServerID = app->QXBCISetting.serverID;
  qxTD->appID = app->QXBCISetting.appID;
}

static bool isNumberToken(const char* token) {
  return *token && std::all_of(token, token + std::strlen(token), [](char c) { return c >= '0' && c <= '9'; });
}

int parseQXCookieStr(const char* QXCokieStr, QXPerThreadData_t* qxTD) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !qxTD) return 1;
  if (!QXCokieStr || !*QXCokieStr) {
    QX_FP_LOG(0, "Error", "Error in setting QXcookie string :");
    return 1;
  }
  char copy[1024];
  std::snprintf(copy, sizeof copy, "%s", QXCokieStr);
  constexpr int kTokens = 10;
  char* t[kTokens] = {};
  int n = qxlb_get_tokens_with_multi_delimiter(copy, t, "-", kTokens);
  // The tokens read (the rest are the host's): a cookie with one that is no number counts as none.
  constexpr int kReadTokens[] = {0, 1, 2, 3, 6};
  const int* bad = std::find_if(std::begin(kReadTokens), std::end(kReadTokens),
                                [&](int i) { return i < n && !isNumberToken(t[i]); });
  if (n < 1 || bad != std::end(kReadTokens)) {
    char shown[256];
    escapeURLEncoding(shown, sizeof shown, QXCokieStr);
    QX_FP_LOG(0, "Error", "Error in parsing QX cookie Invalid string : %s", shown);
    return 1;
  }
  // An absent token leaves its member as it is.
  // Numbers saturate: strtoll at the 64-bit bounds, the 32-bit members at theirs.
  auto token = [&](int i, long long keep) { return i < n ? std::strtoll(t[i], nullptr, 10) : keep; };
  qxTD->qxSessionId = token(0, qxTD->qxSessionId);
  qxTD->tlTestRunNumber = token(1, qxTD->tlTestRunNumber);
  qxTD->last_fptimestamp_from_cookie = token(2, qxTD->last_fptimestamp_from_cookie);
  qxTD->instrumented = static_cast<int>(std::clamp(token(3, qxTD->instrumented), 0LL, 1LL * INT_MAX));
  if (n > 6) qxTD->totalFpcount = static_cast<int>(std::clamp(token(6, 0), 0LL, INT_MAX - 1LL)) + 1;
  qxTD->prev_fp_start_time = qxTD->tlFlowPathTimeStampInMS;
  qxTD->btCategory = 9;
  qxTD->exceptionCount = 0;
  qxTD->tierID = app->QXBCISetting.tierID;
  qxTD->qxAppServerID = app->QXBCISetting.serverID;
  qxTD->appID = app->QXBCISetting.appID;
  return 0;
}
