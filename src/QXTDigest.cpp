#include "QXTDigest.h"

#include <cstdlib>

#include "QXCallMonitor.h"
#include "QXReportBuffer.h"
#include "base/libkycore/kylb_t_digest_quantile.h"
#include "bt/QXBTMonitor.h"
#include "QXInstance.h"
#include "qxbt/QXBTObject.h"
#include "qxlb_codec.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"
#include "QXDigest.h"

namespace {

constexpr char kAllTransactions[] = "AllTransactions";

void writeRecord(char* buff, int* len, td_histogram_t* digest, const char* name, const QXDigestRecordSource& src) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !buff || !len || !digest) return;
  const QXDigestSettings_t& s = *src.settings;
  const int mode = s.serialization.load();
  char* payload = nullptr;
  int capacity = 0, payloadLen = 0;
  if ((mode == TD_SERIALIZE_FULL || mode == TD_SERIALIZE_COMPACT) &&
      !kylb_t_digest_serialize(digest, mode, &payload, &capacity, &payloadLen)) {
    QX_BT_LOG(0, "Error", "No memory to serialize the t-digest of %s; its record is left out", name);
    return;
  }
  // The name comes from request data: neither a line break nor a separator of the header may stand raw.
  const QXRecordHeaderName<QX_CALL_NAME_ROOM> escaped(name);
  QXRecordHeader h;
  h << "96," << src.prefixID << s.group_id.load() << "|" << static_cast<long long>(s.graph_id.load()) << ":"
    << src.prefix << escaped.view() << "," << my_gettimeofday() - app->server.trvEpochDiffTime.load() << ","
    << static_cast<long long>(payloadLen) << "\n";
  appendWholeRecord(buff, len, h.text, payload, payloadLen);
  std::free(payload);
}

}  // namespace

void dumpTDigestRecordForBT(char* buff, int* len, QXBTMonitorDataCounters* ptr, int btID) {
  if (!ptr || !ptr->tlBTObj) return;
  if (QXProxyInstance_t* app = qxCurrentInstance())
    writeRecord(buff, len, ptr->tdigest_key, ptr->tlBTObj->bt_name ? ptr->tlBTObj->bt_name : "",
                qxBTDigestRecords(app));
}

void dumpTDigestRecordForOverallBT(char* buff, int* len, td_histogram_t* overallTDigest) {
  if (QXProxyInstance_t* app = qxCurrentInstance())
    writeRecord(buff, len, overallTDigest, kAllTransactions, qxBTDigestRecords(app));
}

void dumpTDigestRecordForIP(char* buff, int* len, int backendID) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !buff || !len) return;
  QXMutexGuard holding(app->controlThreadTmpLock);
  // A slot without a backend keeps its digest until one is bound to it.
  QXCallCounters* slot = qxBoundBackendSlot(app, backendID);
  if (!slot || !slot->tdigestDataExist) return;
  writeRecord(buff, len, slot->tdigest_key, qxDigestBackendName(slot->mpp), qxIPDigestRecords(app));
  td_free(slot->tdigest_key);
  slot->tdigest_key = nullptr;
  slot->tdigestDataExist = 0;
}

void generateAndDumpTDigestDataForIP(char* buff, int* len) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !buff || !len) return;
  // Held against the fold, the binding of slots and the sets of the other thread.
  QXMutexGuard holding(app->controlThreadTmpLock);
  for (int i = 1; i < app->QXBackendMonitor.aggIPData.aggDataArraySize; ++i) dumpTDigestRecordForIP(buff, len, i);
}

void generateAndDumpTDigestDataForBT(char* buff, int* len) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !buff || !len) return;
  const QXDigestSettings_t& s = app->TDigestPercentileBT;
  td_histogram_t* overall = nullptr;
  kylb_t_digest_init(&overall, s.delta.load(), s.k.load());
  // Held against the fold, the binding of slots and the sets of the other thread.
  QXMutexGuard holding(app->controlThreadTmpLock);
  QXBTMonitor_t& m = app->QXBTMonitor;
  int written = 0;
  for (int i = 1; m.aggBTDataArr && i < m.aggDataArraySize; ++i) {
    QXBTMonitorDataCounters& slot = m.aggBTDataArr[i];
    if (!slot.tdigestDataExist || !slot.tlBTObj) continue;
    dumpTDigestRecordForBT(buff, len, &slot, i);
    kylb_t_digest_merge(&overall, slot.tdigest_key);
    kylb_t_digest_destroy(slot.tdigest_key);
    slot.tdigest_key = nullptr;
    slot.tdigestDataExist = 0;
    ++written;
  }
  if (written > 0 && overall) dumpTDigestRecordForOverallBT(buff, len, overall);
  kylb_t_digest_destroy(overall);
}
