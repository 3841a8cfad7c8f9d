// The sequence blob of a transaction: its items, and the records 2, 3 and 4 that carry it.
#include "flowpath/QXFlowpathGenerator.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "QXDataDispatcher.h"
#include "QXInstance.h"
#include "QXMonitorCommon.h"
#include "flowpath/QXFlowpathParts.h"
#include "flowpath/QXPerThreadData.h"
#include "http/QXHttpCapture.h"
#include "http/QXHttpHeaderDictionary.h"
#include "qxbt/QXBTObject.h"
#include "qxlb_codec.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mt_log.h"
#include "qxlb_text_writer.h"

using namespace qxfp;

namespace {

constexpr int kRecordBufferSize = 16384;  // records 2, 3 and 4 are cut to 16,383 bytes

// The flowpath id as written in records: decimal, with "F" for a force-dumped transaction.
struct IdText {
  char text[24];
  IdText(long long id, bool forced) {
    if (forced)
      qxlb_format_to<"%lldF">(text, sizeof text, id);
    else
      qxlb_format_to<"%lld">(text, sizeof text, id);
  }
};

// Host texts in records take up to three bytes per input byte once escaped.
constexpr int kURLFieldSize = 3 * static_cast<int>(sizeof(QXPerThreadData_t::tlURL) + sizeof(QXPerThreadData_t::tlURLParameters));
constexpr int kPositionFieldSize = 3 * 1024;  // the incoming id text is at most 1,023 characters
constexpr int kAsyncURLFieldSize = 4096;      // a longer URL is cut in the item

// ---- Sequence blob ----

// A writer at the end of the blob's text; the blob keeps what fits, its length stops at the blob's size.
QXTextWriter blobWriter(QXPerThreadData_t* s) {
  int used = std::min(s->sequenceBlobLen, QX_SEQ_BLOB_SIZE);
  return QXTextWriter{s->sequenceBlob + used, QX_SEQ_BLOB_SIZE - used};
}

void endBlobItem(QXPerThreadData_t* s, QXTextWriter& w) {
  int used = static_cast<int>(w.out - s->sequenceBlob);
  int n = w.finish();
  if (n > 0) s->sequenceBlobLen = std::min(used + n, QX_SEQ_BLOB_SIZE);
}

template <QXFormatText F, class... Args>
void appendBlobItem(QXPerThreadData_t* s, Args... args) {
  QXTextWriter w = blobWriter(s);
  qxlb_put_format<F>(w, args...);
  endBlobItem(s, w);
}

void appendExitItem(QXPerThreadData_t* s, int mid, long long threadID, int event, long long wall, long long cpu) {
  if (cpu < 0)
    appendBlobItem<"%d:%lld_%d_%lld____">(s, mid, threadID, event, wall);
  else
    appendBlobItem<"%d:%lld_%d_%lld_%lld___">(s, mid, threadID, event, wall, cpu);
}

// A callout item that ends in "_" when the status is good and in ":status_" otherwise.
template <QXFormatText F, class... Args>
void appendStatusItem(QXPerThreadData_t* s, bool ok, Args... args) {
  QXTextWriter w = blobWriter(s);
  qxlb_put_format<F>(w, args...);
  if (ok)
    qxlb_put_format<"_">(w);
  else
    qxlb_put_format<":%d_">(w, s->tlStatusCode);
  endBlobItem(s, w);
}

// The bound values of a database call belong to that call's item only.
void releaseCalloutParams(QXPerThreadData_t* s) {
  std::free(s->tlSQLObj.DBQueryParam);
  s->tlSQLObj.DBQueryParam = nullptr;
}

// A record whose last field is the blob: the head, the blob text and the newline, cut to 16,383 bytes
// so that the newline always stays.
void dumpBlobRecord(const QXPerThreadData_t* s, const char* head, int headLen) {
  size_t text = static_cast<size_t>(std::min(s->sequenceBlobLen, QX_SEQ_BLOB_SIZE - 1));
  size_t room = static_cast<size_t>(kRecordBufferSize - 2 - headLen);
  dumpDataParts({std::string_view(head, static_cast<size_t>(headLen)),
                 std::string_view(s->sequenceBlob, std::min(text, room)), std::string_view("\n", 1)});
}

// Whether record 4 goes out for the transaction; marks it -99 when it must not count.
bool shouldSendComplete(QXPerThreadData_t* s, signed char category) {
  if (s->tlIsBTExcluded) {
    if (!s->tlIsFPHeaderDumped) {
      QX_FP_LOG(0, "Info", "FP (%lld) was excluded as per BT and 3 record was not dumped, ignoring ...",
                s->flowpathInstance);
      return false;
    }
    s->tlStatusCode = -99;
    QX_FP_LOG(0, "Info", "FP (%lld) was excluded as per BT, some data has already dumped. Marking -99",
              s->flowpathInstance);
    return true;
  }
  if (s->tlIsFPCaptured || keepsEveryTransaction()) return true;
  if (category != QX_BT_CAT_NORMAL) {
    QX_FP_LOG(0, "Info", "FP '%lld' was not captured, but it is slow, capturing...", s->flowpathInstance);
    return true;
  }
  if (!s->tlIsFPHeaderDumped) {
    QX_FP_LOG(0, "Info", "FP '%lld' was not captured, neither it is slow, ignoring...", s->flowpathInstance);
    return false;
  }
  s->tlStatusCode = -99;
  QX_FP_LOG(0, "Info", "FP (%lld) was not captured, some data has already dumped. Marking -99", s->flowpathInstance);
  return true;
}

}  // namespace

bool dump19RecordForSpecificMethodArg(QXPerThreadData_t* qxTD, int mid, const char* value) {
  if (!qxTD || !value) return false;
  // The pseudo header names the argument in the header dictionary: entered (and announced) once.
  QXHeaderId header;
  if (!searchAndUpdatehttpHashMapNode(QX_ARGUMENT_HEADER_NAME, true, &header)) return false;
  const int headerId = header.id;
  ++qxTD->seqNum;
  char line[1024];
  int len = qxFormatRecordLine(line, sizeof line, "%d,%lld,2:%d:%lld:%d:1:<%s>|\n", QX_EV_METHOD_ARG_VALUE,
                               qxTD->flowpathInstance, mid, qxTD->seqNum, headerId,
                               QXRecordText<sizeof line>(value).text());
  dumpData(line, len);
  return true;
}

void updateFPSeqBlobWithTierCallOutRecord(QXPerThreadData_t* qxTD, long long methodStartTime, long long duration,
                                          methodPropProperties* mPP, long long resourceID) {
  if (!qxTD || !mPP) return;
  QXProxyInstance_t* app = qxCurrentInstance();
  bool ok = qxTD->tlStatusCode >= 200 && qxTD->tlStatusCode <= 299;
  char mark = ok ? 'T' : 'E';
  int mid = idOf(mPP);
  int status = qxTD->tlStatusCode;
  long long seq = qxTD->seqNum;
  switch (mPP->type) {
    case 2: {
      const char* params = qxTD->tlSQLObj.DBQueryParam ? qxTD->tlSQLObj.DBQueryParam : "";
      appendBlobItem<"%c%lld:%d:%lld:%d:%lld:%lld::::%d:%s_">(qxTD, mark, seq, mid, duration, mPP->callOutValue,
                     qxTD->tlSQLObj.sqlId, methodStartTime, status, params);
      break;
    }
    case 6:
      appendStatusItem<"%c%lld:%d:%lld:%d:-:%lld">(qxTD, ok, mark, seq, mid, duration, 8, methodStartTime);
      break;
    case 27:
      appendStatusItem<"%c%lld:%d:%lld:%d:%lld:%lld">(qxTD, ok, mark, seq, mid, duration, mPP->callOutValue,
                       qxTD->tlSQLObj.sqlId, methodStartTime);
      break;
    default: {
      long long seqOut = qxTD->tierCallOutSeqNum ? qxTD->tierCallOutSeqNum : seq;
      bool ids = app && app->QXSys.enableIPResourceURL != 0;
      if (ids && ok)
        appendBlobItem<"T%lld:%d:%lld:%d:-:%lld:%lld_">(qxTD, seqOut, mid, duration, 1, methodStartTime, resourceID);
      else if (ids)
        appendBlobItem<"E%lld:%d:%lld:%d:-:%lld:%d:%lld_">(qxTD, seqOut, mid, duration, 1, methodStartTime, status,
                       resourceID);
      else
        appendStatusItem<"%c%lld:%d:%lld:%d:-:%lld">(qxTD, ok, mark, seqOut, mid, duration, 1, methodStartTime);
      qxTD->tierCallOutSeqNum = 0;
      break;
    }
  }
  releaseCalloutParams(qxTD);
  checkToDumpFPSeqBlob(qxTD);
}

void updateFPSeqBlobWithTierCallOutExceptionRecord(QXPerThreadData_t* qxTD, long long methodStartTime,
                                                   long long duration, methodPropProperties* mPP, long long resourceID) {
  if (!qxTD || !mPP) return;
  QXProxyInstance_t* app = qxCurrentInstance();
  std::lock_guard blob(qxTD->sequenceBlobLock);
  int mid = idOf(mPP);
  int status = qxTD->tlStatusCode;
  long long seq = qxTD->seqNum;
  long long seqOut = qxTD->tierCallOutSeqNum ? qxTD->tierCallOutSeqNum : seq;
  bool ids = app && app->QXSys.enableIPResourceURL != 0;
  if (mPP->type == 2)
    appendBlobItem<"E%lld:%d:%lld:%d:%lld:%lld:%d_">(qxTD, seq, mid, duration, 10, qxTD->tlSQLObj.sqlId,
                   methodStartTime, status);
  else if (ids)
    appendBlobItem<"E%lld:%d:%lld:%d:%d:%lld:%d:%lld_">(qxTD, seqOut, mid, duration, 1, 0, methodStartTime, status,
                   resourceID);
  else if (mPP->type == 1)
    appendBlobItem<"E%lld:%d:%lld:%d:%d:%lld:%d_">(qxTD, seqOut, mid, duration, 1, 0, methodStartTime, status);
  else
    QX_FP_LOG(0, "Error", "During Exception Callout, No CallOut Detected for method: [%s]", mPP->methodName);
  if (mPP->type != 2) qxTD->tierCallOutSeqNum = 0;
  // The statement's bound values end with it, also when it failed.
  releaseCalloutParams(qxTD);
  checkToDumpFPSeqBlob(qxTD);
}

// ---- Sequence blob and records 2, 3, 4 ----

void updateFPSeqBlob(QXPerThreadData_t* qxTD, int mid, long long startTime, int eventID, int pageID, long long cpuTime,
                     int isAsyncCall, long long threadID, const char* urlStr, int captureArgument) {
  updateFPSeqBlobOn(qxCurrentInstance(), qxTD, mid, startTime, eventID, pageID, cpuTime, isAsyncCall, threadID, urlStr,
                    captureArgument);
}

namespace {

int maxCharactersInSeqBlobOf(const QXProxyInstance_t* app) {
  return app ? app->QXFlowpathGenerator.maxCharactersInSeqBlob : QX_DEFAULT_MAX_CHARS_IN_SEQ_BLOB;
}

// A blob as long as the instance allows goes out as an incomplete block.
void dumpSeqBlobWhenFull(const QXProxyInstance_t* app, QXPerThreadData_t* qxTD) {
  if (qxTD && qxTD->sequenceBlobLen >= maxCharactersInSeqBlobOf(app)) dumpIncompleteFlowpathSeqBlock(qxTD);
}

}  // namespace

void qxfp::updateFPSeqBlobOn(const QXProxyInstance_t* app, QXPerThreadData_t* qxTD, int mid, long long startTime,
                             int eventID, int pageID, long long cpuTime, int isAsyncCall, long long threadID,
                             const char* urlStr, int captureArgument) {
  if (!qxTD) return;
  switch (eventID) {
    case 0:
      if (isAsyncCall)
        appendBlobItem<"%d:%lld:1:%s_%d_%lld__">(qxTD, mid, threadID,
                                                  QXBlobItemText<kAsyncURLFieldSize>(urlStr).text(), 0, startTime);
      else
        appendBlobItem<"%d:%lld_%d_%lld__">(qxTD, mid, threadID, 0, startTime);
      break;
    case 1:
      if (captureArgument && argumentsCaptured(app)) {
        if (cpuTime < 0)
          appendBlobItem<"%d:%lld_%d:%lld_%lld____">(qxTD, mid, threadID, 1, qxTD->seqNum, startTime);
        else
          appendBlobItem<"%d:%lld_%d:%lld_%lld_%lld___">(qxTD, mid, threadID, 1, qxTD->seqNum, startTime, cpuTime);
      } else {
        appendExitItem(qxTD, mid, threadID, 1, startTime, cpuTime);
      }
      break;
    case 3:
    case 4:
      appendExitItem(qxTD, mid, threadID, eventID, startTime, cpuTime);
      break;
    default:
      break;
  }
  dumpSeqBlobWhenFull(app, qxTD);
}

void appendExceptionRecordInSeqBlob(QXPerThreadData_t* qxTD) {
  if (!qxTD) return;
  std::lock_guard blob(qxTD->sequenceBlobLock);
  appendBlobItem<"e%lld_">(qxTD, qxTD->seqNum);
  checkToDumpFPSeqBlob(qxTD);
}

void checkToDumpFPSeqBlob(QXPerThreadData_t* qxTD) { dumpSeqBlobWhenFull(qxCurrentInstance(), qxTD); }

void dumpIncompleteFlowpathSeqBlock(QXPerThreadData_t* qxTD) {
  if (!qxTD) return;
  if (!qxTD->tlBTObj) {
    QX_LOG("CONTROL_THREAD", "Info", "BTObject not found for fp - '%lld'. Setting qxTD->sequenceBlobLen '%d' to 0. Returning",
           qxTD->flowpathInstance, qxTD->sequenceBlobLen);
    qxTD->sequenceBlobLen = 0;
    return;
  }
  if (!qxTD->tlIsFPHeaderDumped) dumpFPHeaderRecord(qxTD);
  char head[64];
  int len = qxlb_format_to<"%d,%s,">(head, sizeof head, QX_EV_SEQ_BLOB_INCOMPLETE,
                          IdText(qxTD->flowpathInstance, qxTD->tlIsForceDump).text);
  dumpBlobRecord(qxTD, head, len);
  qxTD->sequenceBlobLen = 0;
}

void dumpCompleteFlowpathSeqBlock(QXPerThreadData_t* qxTD, signed char category, long long fpCPUTime,
                                  long long respTime, int tracerequest) {
  if (!qxTD) return;
  if (!qxTD->tlBTObj) {
    QX_LOG("CONTROL_THREAD", "Info", "BTObject not found for fp - '%lld'. Returning", qxTD->flowpathInstance);
    return;
  }
  if (!shouldSendComplete(qxTD, category)) return;
  if (!qxTD->tlIsFPHeaderDumped) dumpFPHeaderRecord(qxTD);
  QXProxyInstance_t* app = qxCurrentInstance();
  char head[256];
  IdText id(qxTD->flowpathInstance, qxTD->tlIsForceDump);
  int len;
  if (app && app->QXSys.enableTagsSupport)
    len = qxlb_format_to<"%d,%s,%d,%d,%lld,%lld,%d,%d,,%d,%d,">(head, sizeof head, QX_EV_SEQ_BLOB_COMPLETE, id.text,
                        qxTD->tlStatusCode, category, fpCPUTime, respTime, qxTD->tlBTObj->bt_id, qxTD->tlFlowpathType,
                        tracerequest, getTagIdPerThread(qxTD));
  else
    len = qxlb_format_to<"%d,%s,%d,%d,%lld,%lld,%d,%d,,%d,">(head, sizeof head, QX_EV_SEQ_BLOB_COMPLETE, id.text,
                        qxTD->tlStatusCode, category, fpCPUTime, respTime, qxTD->tlBTObj->bt_id, qxTD->tlFlowpathType,
                        tracerequest);
  dumpBlobRecord(qxTD, head, len);
  qxTD->sequenceBlobLen = 0;
}

void dumpFPHeaderRecord(QXPerThreadData_t* qxTD) {
  if (!qxTD) return;
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  if (!qxTD->tlBTObj) {
    QX_LOG("CONTROL_THREAD", "Info", "BTObject not found for fp - '%lld'. Returning", qxTD->flowpathInstance);
    return;
  }
  qxTD->tlIsFPHeaderDumped = 1;
  bool forced = qxTD->tlIsForceDump != 0;
  bool trace = app->QXSys.enableOTELStandard != 0;
  bool w3c = arrPropagationHeaders[HEADER_OPENTELEMETRY] == 1;
  bool chainForm = qxTD->firstFlowpathInstance != 0 && (!trace || w3c);
  bool traceFields = trace && w3c;

  char ids[96];
  if (chainForm)
    qxlb_format(ids, sizeof ids, "%s:%s:%s", IdText(qxTD->flowpathInstance, forced).text,
                  IdText(qxTD->firstFlowpathInstance, forced).text, IdText(qxTD->prevFlowpathInstance, forced).text);
  else
    qxlb_format(ids, sizeof ids, "%s", IdText(qxTD->flowpathInstance, forced).text);
  char thread[24];
  qxlb_format(thread, sizeof thread, "%lld", qxTD->tlThreadId);
  // Without a valid caller position the path starts at the own thread, as the outgoing string does.
  QXRecordText<kPositionFieldSize> position(chainForm && qxTD->prevTierSeq ? qxTD->prevTierSeq : thread);
  char sid[32];
  qxlb_format(sid, sizeof sid, qxTD->trvSID > 0 ? "%021lld" : "%lld", qxTD->trvSID);
  char traceText[2 * 1024 + 16] = ",,";
  if (traceFields)
    qxlb_format(traceText, sizeof traceText, "%s,%s,%.2d", qxTD->OTL_traceID ? qxTD->OTL_traceID : "",
                  qxTD->OTL_parentID ? qxTD->OTL_parentID : "", qxTD->OTL_traceflag);
  QXRecordText<kURLFieldSize> url(qxTD->tlURL);
  if (qxTD->tlURLParameters[0]) url.append("?").append(qxTD->tlURLParameters);

  char line[kRecordBufferSize];
  int len = qxFormatRecordLine(line, sizeof line, "%d,%s,%lld,%lld,%s.1,%d,%s,%s,%lld,%s,%lld,,%d,%lld,%s\n",
                               QX_EV_SEQ_BLOB_HEADER, ids, qxTD->tlFlowPathTimeStampInMS / 1000, qxTD->tlThreadId,
                               position.text(), qxTD->tlBTObj->bt_id, url.text(),
                               app->QXSys.captureCorrelationEnabled ? qxTD->tlCorrelationIdHeader : "", qxTD->qxSessionId,
                               sid, qxTD->QXPageID, qxTD->tlFlowpathType, qxTD->qTimeInMS, traceText);
  dumpData(line, len);
}

int getTagIdPerThread(QXPerThreadData_t* qxTD) {
  if (!qxTD) return -1;
  if (!qxTD->tlBTObj) {
    QX_LOG("CONTROL_THREAD", "Info", "BTObject not found for fp - '%lld'. Returning", qxTD->flowpathInstance);
    return -1;
  }
  QXMonitorDataModel* model = qxTD->tlMonitorDataModel;
  if (!model) return -1;
  int bt = qxTD->tlBTObj->bt_id;
  // A start resets every state's model while requests still run.
  QXMutexGuard guard(model->lockForBT);
  if (bt < 0 || bt >= model->currentSizeOfBTSeqArray || !model->btTagSeqArray) return -1;
  for (const BTTagSeqArray* e = model->btTagSeqArray[bt]; e; e = e->next)
    if (e->flowpathInstance == qxTD->flowpathInstance) return e->tagId;
  return -1;
}

int getMaxCharactersInSeqBlob() { return maxCharactersInSeqBlobOf(qxCurrentInstance()); }

void setMaxCharactersInSeqBlob(int value) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  app->QXFlowpathGenerator.maxCharactersInSeqBlob = value;
  QX_FP_LOG(2, "Info", "Value of maxCharactersInSeqBlob : '%d' set.", value);
}
