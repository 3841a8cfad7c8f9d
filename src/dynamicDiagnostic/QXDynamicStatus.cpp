#include "dynamicDiagnostic/QXDynamicStatus.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "QXBCISettings.h"
#include "QXInstance.h"
#include "QXSys.h"
#include "Server.h"
#include "dynamicDiagnostic/QXDynamicSettings.h"
#include "qxcore.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"

struct QXDDNotices_t {
  std::mutex lock;
  std::vector<std::string> messages;
};

namespace {

// Notices a host has not had sent yet; more are dropped (logged).
constexpr size_t kMaxPendingNotices = 64;

QXDDNotices_t& noticesOf(QXProxyInstance_t* app) {
  QXDDNotices_t* q = app->ddNotices.load(std::memory_order_acquire);
  if (q) return *q;
  auto* made = new QXDDNotices_t();
  if (app->ddNotices.compare_exchange_strong(q, made, std::memory_order_acq_rel)) return *made;
  delete made;
  return *q;
}

// The host's message as one field: the characters that would end the field or the line travel escaped.
std::string oneField(const char* message) {
  std::string out;
  for (const char* p = message ? message : ""; *p && out.size() < 512; ++p) {
    switch (*p) {
      case ';': out += "%3B"; break;
      case '\n': out += "%0A"; break;
      case '\r': out += "%0D"; break;
      default: out += *p;
    }
  }
  return out;
}

// Milliseconds as hours, minutes and seconds.
std::string hms(long long ms) {
  const long long s = ms > 0 ? ms / 1000 : 0;
  char text[64];
  std::snprintf(text, sizeof text, "%d:%d:%ld", static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60),
                static_cast<long>(s % 60));
  return text;
}

std::string ackModes(const QXDynamicSettings_t& dd) {
  char text[64];
  std::snprintf(text, sizeof text, "%d%s%d%s%d%s%d", dd.ddCompletionMode.load(), "%", dd.ddApplyMode.load(), "%",
                dd.ddOptionForQXC.load(), "%", dd.ddSaveFileOption.load());
  return text;
}

// Formatted in a buffer larger than any of these lines, then sent as one control line: one that
// is too long is cut at the control line's bound and keeps its line end.
void sendLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void sendLine(const char* format, ...) {
  char line[4096];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  if (n >= 0) qxSendControlText(line);
}

void sendNotice(QXProxyInstance_t* app, const std::string& message) {
  QXDynamicSettings_t& dd = app->qxDynamicSettings;
  const char* bt = dd.btname.load();
  const char* session = dd.ddAISessionName.load();
  sendLine("Dynamic_Diagnostics_req:action=ai_status;status=Complete;Message=%s;Session=%s;transaction=%s;"
           "retainInstr=%d;dumpdata=%d;acknowledge_completion_mode=%s;sessionId=%d;\n",
           message.c_str(), session ? session : "NA", bt ? bt : "ALL_BT", dd.ddRetainChanges.load(),
           dd.ddDumpdataMode.load(), ackModes(dd).c_str(), dd.sessionID.load());
  dd.enableDDAI = 0;
  qxPublishText(dd.ddAISessionName, "NA");
  dd.sessionID = 0;
}

}  // namespace

void parseDDClientMsgAndSendResp(char* clientMsg) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !clientMsg) return;
  if (!std::strstr(clientMsg, "Dynamic_Diagnostics")) {
    QX_LOG("CONTROL_THREAD", "Error", "Invalid message received '%s'", clientMsg);
    qxSendControlText("Dynamic_Diagnostics_req:action=ai_status;result=Error\n");
    return;
  }
  const QXDynamicSettings_t& dd = app->qxDynamicSettings;
  char result[1025];
  int n = std::snprintf(result, sizeof result, "%s;%s;%s;", getTierName(), getAppServerName(), getAppName());
  const size_t used = n > 0 ? std::min<size_t>(static_cast<size_t>(n), sizeof result - 1) : 0;
  if (dd.enableDDAI.load() != 0) {
    const long long on = dd.ddSwitchedOnAt.load();
    const long long since = on > 0 ? my_gettimeofday() - on : 0;
    std::snprintf(result + used, sizeof result - used,
                  "Status=RUNNING;duration=%s;elapsedTime=%s;retainInstr=%d;dumpdata=%d;acknowledge_completion_mode=%s;",
                  hms(dd.ddAIInterval.load()).c_str(), hms(since).c_str(), dd.ddRetainChanges.load(), dd.ddDumpdataMode.load(),
                  ackModes(dd).c_str());
  } else {
    std::snprintf(result + used, sizeof result - used, "Status=DD_AI_PROCESS_NOT_RUNNING;");
  }
  sendLine("Dynamic_Diagnostics_req:action=ai_status;result=%s;\n", result);
}

QX_EXPORT void sendDDAckMessageToQXC(const char* message) { qxQueueDDNotice(message); }

void qxQueueDDNotice(const char* message) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  QXDDNotices_t& q = noticesOf(app);
  std::lock_guard<std::mutex> guard(q.lock);
  if (q.messages.size() >= kMaxPendingNotices) {
    QX_LOG("CONTROL_THREAD", "Error", "Dynamic diagnostics completion notice dropped: %zu are waiting", q.messages.size());
    return;
  }
  q.messages.push_back(oneField(message));
}

void qxSendPendingDDNotices() {
  QXProxyInstance_t* app = qxCurrentInstance();
  QXDDNotices_t* q = app ? app->ddNotices.load(std::memory_order_acquire) : nullptr;
  if (!q) return;
  std::vector<std::string> due;
  {
    std::lock_guard<std::mutex> guard(q->lock);
    due.swap(q->messages);
  }
  for (const std::string& m : due) sendNotice(app, m);
}
