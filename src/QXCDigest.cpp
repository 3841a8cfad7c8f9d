#include "QXCDigest.h"

#include <memory>
#include <vector>

#include "QXCallMonitor.h"
#include "QXReportBuffer.h"
#include "bt/QXBTMonitor.h"
#include "cdigest/pqlb_cdigest.h"
#include "QXInstance.h"
#include "qxbt/QXBTObject.h"
#include "qxlb_codec.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"
#include "QXDigest.h"

std::atomic<int> enableCdigest{0};

namespace {

constexpr char kAllTransactions[] = "AllTransactions";

struct CDigestFree {
  void operator()(pqlb_cdigest_t* d) const { pqlb_free_cdigest(d); }
};

void writeRecord(char* buff, int* len, pqlb_cdigest_t* digest, long long id, const char* name,
                 const QXDigestRecordSource& src) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !buff || !len || !digest) return;
  const QXDigestSettings_t& s = *src.settings;
  std::vector<unsigned char> payload(static_cast<size_t>(func1(digest)));
  const int32_t packed = pqlb_cdigest_pack(digest, payload.data(), payload.size());
  if (packed < 0) return;
  // The name comes from request data: neither a line break nor a separator of the header may stand raw.
  const QXRecordHeaderName<QX_CALL_NAME_ROOM> escaped(name);
  QXRecordHeader h;
  h << "121," << src.prefixID << s.group_id.load() << "|" << static_cast<long long>(s.graph_id.load()) << "|"
    << id << ":" << src.prefix << escaped.view() << "||" << my_gettimeofday() - app->server.trvEpochDiffTime.load()
    << "," << static_cast<long long>(packed) << "\n";
  appendWholeRecord(buff, len, h.text, payload.data(), packed);
}

}  // namespace

void cDigest_Init() {
  QX_CTRL_LOG(1, "Info", "cdigest_init_lib called...");
  pqlb_cdigest_init_lib();
  enableCdigest = 1;
}

int32_t func1(pqlb_cdigest_t* digest) { return pqlb_cdigest_packed_size(digest); }

// The record carries the BT's id (the slot's), which the monitor report does not reset.
void dumpCDigestRecordForBT(char* buff, int* len, QXBTMonitorDataCounters* ptr, int btID) {
  if (!ptr || !ptr->tlBTObj) return;
  if (QXProxyInstance_t* app = qxCurrentInstance())
    writeRecord(buff, len, ptr->cdigest_key, btID, ptr->tlBTObj->bt_name ? ptr->tlBTObj->bt_name : "",
                qxBTDigestRecords(app));
}

void dumpCDigestRecordForOverallBT(char* buff, int* len, pqlb_cdigest_t* overallCDigest) {
  if (QXProxyInstance_t* app = qxCurrentInstance())
    writeRecord(buff, len, overallCDigest, 0, kAllTransactions, qxBTDigestRecords(app));
}

// Like a BT's, a backend's digest is reset after its record and kept, so that each
// record covers the values of one period only.
void dumpCDigestRecordForIP(char* buff, int* len, int backendID) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !buff || !len) return;
  QXMutexGuard holding(app->controlThreadTmpLock);
  QXCallCounters* slot = qxBoundBackendSlot(app, backendID);
  if (!slot || !slot->cdigestDataExist || !slot->cdigest_key) return;
  writeRecord(buff, len, slot->cdigest_key, backendID, qxDigestBackendName(slot->mpp), qxIPDigestRecords(app));
  pqlb_cdigest_reset(slot->cdigest_key);
}

void generateAndDumpCDigestDataForIP(char* buff, int* len) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !buff || !len) return;
  // Held against the fold, the binding of slots and the sets of the other thread.
  QXMutexGuard holding(app->controlThreadTmpLock);
  for (int i = 1; i < app->QXBackendMonitor.aggIPData.aggDataArraySize; ++i) dumpCDigestRecordForIP(buff, len, i);
}

void generateAndDumpCDigestDataForBT(char* buff, int* len) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !buff || !len) return;
  std::unique_ptr<pqlb_cdigest_t, CDigestFree> overall(pqlb_new_cdigest(32, 32));
  // Held against the fold, the binding of slots and the sets of the other thread.
  QXMutexGuard holding(app->controlThreadTmpLock);
  QXBTMonitor_t& m = app->QXBTMonitor;
  int written = 0;
  for (int i = 1; m.aggBTDataArr && i < m.aggDataArraySize; ++i) {
    QXBTMonitorDataCounters& slot = m.aggBTDataArr[i];
    if (!slot.cdigestDataExist || !slot.tlBTObj || !slot.cdigest_key) continue;
    dumpCDigestRecordForBT(buff, len, &slot, i);
    pqlb_cdigest_t* one[] = {slot.cdigest_key};
    if (overall) pqlb_cdigest_unpacked_merge(one, 1, overall.get());
    pqlb_cdigest_reset(slot.cdigest_key);
    ++written;
  }
  if (written > 0 && overall) dumpCDigestRecordForOverallBT(buff, len, overall.get());
}
