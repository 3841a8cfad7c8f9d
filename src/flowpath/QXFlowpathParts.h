// What the flowpath generator's three files share: the transaction start and
// end (QXFlowpathGenerator.cpp), method entry and exit with the method table
// door (QXMethodEntryExit.cpp), and the sequence blob with the records it
// writes (QXSequenceBlob.cpp). Internal to the generator.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "QXInstance.h"
#include "QXMethodManager.h"
#include "flowpath/QXPerThreadData.h"

namespace qxfp {

inline bool isRunning(const QXProxyInstance_t* app) {
  return app->server.testRunRunning.load(std::memory_order_relaxed) != 0;
}

inline long long epochBase(const QXProxyInstance_t* app) { return app->server.trvEpochDiffTime; }

// Method arguments go out as their own records (record 19) while the notification phase is on.
inline bool argumentsCaptured(const QXProxyInstance_t* app) {
  return app && app->QXSys.enableProcessNotificationPhase == 1;
}

inline void copyText(char* dst, size_t size, std::string_view src) {
  size_t n = std::min(src.size(), size - 1);
  std::memcpy(dst, src.data(), n);
  dst[n] = 0;
}

inline int idOf(const methodPropProperties* m) {
  // Acquire: an id numbered while the record was already filed is read after its announcement went in.
  return std::atomic_ref<const int>(m->methodId).load(std::memory_order_acquire);
}

inline bool isMethodIdCounted(int id) { return id >= 0 && id < QX_MAX_METHOD_IDS; }

inline bool worksWithLocalProxyServer(const QXProxyInstance_t* app) {
  return app->QXAgentSetting.enableProxyServer == 1;
}

// The transaction a hook acts on: the one filed under the host's key when working with a local
// proxy server, else the one given.
QXPerThreadData_t* transactionOf(const QXProxyInstance_t* app, QXPerThreadData_t* given, const char* TLS);

// A proxy client numbers its calls as the proxy numbers them when it replays the frames, so that
// the position an outgoing correlation header takes (getTierCallOut) is the one a direct agent
// gives. A name the client's table lacks is a plain method, as the proxy files it.
void numberClientEntry(QXProxyInstance_t* app, QXPerThreadData_t* s, methodPropProperties* m, bool forced);

// updateFPSeqBlob for a known instance (null: the default blob length).
void updateFPSeqBlobOn(const QXProxyInstance_t* app, QXPerThreadData_t* qxTD, int mid, long long startTime,
                       int eventID, int pageID, long long cpuTime, int isAsyncCall, long long threadID,
                       const char* urlStr, int captureArgument);

}  // namespace qxfp
