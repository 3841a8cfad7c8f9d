#include "flowpath/QXPerThreadData.h"

#include <cstdlib>
#include <cstring>

#include "QXInstance.h"
#include "qxlb_mt_log.h"

namespace {

void freeText(char*& text) {
  std::free(text);
  text = nullptr;
}

void clearIdentity(QXPerThreadData_t* s) {
  s->flowpathInstance = s->firstFlowpathInstance = s->prevFlowpathInstance = 0;
  s->fpStartTimeforReset = 0;
  s->httpCallOutDepth = 0;
  s->tlBTObj = nullptr;
  s->tlSQLObj.DBCallDepth = 0;
  s->seqNum = 0;
}

void freeOwnedTexts(QXPerThreadData_t* s) {
  char** owned[] = {&s->prevTierSeq,    &s->tierCallOutHeader,    &s->excepMessage,
                    &s->excepClassName, &s->throwingCName,        &s->throwingMName,
                    &s->exceptionBackendName, &s->exceptionStackTrace, &s->tlSQLObj.DBQueryParam,
                    &s->OTL_tracestate, &s->OTL_traceID,          &s->OTL_parentID};
  for (char** text : owned) freeText(*text);
  for (char* text : s->retiredTracestates) std::free(text);
  s->retiredTracestates.clear();
}

void clearTransactionFields(QXPerThreadData_t* s) {
  s->tierCallOutHeaderLen = 0;
  s->tlTestRunNumber = 0;
  s->tlNonServiceMethodCount = 0;
  s->tlCorrelationIdHeader[0] = s->tlURL[0] = s->tlURLParameters[0] = 0;
  s->flowpathInstanceStr[0] = s->sequenceBlob[0] = 0;
  s->backendMemo.callout = nullptr;
  s->sequenceBlobLen = 0;
  s->tlIsFPHeaderDumped = s->tlIsFPCaptured = s->tlIsBTExcluded = s->tlIsForceDump = s->setEndFPFlag = 0;
  s->tlCategory = 0;
  s->tlFlowPathTimeStampInMS = s->tlFpCPUTime = s->tlDuration = 0;
  s->tlStatusCode = 200;
  s->agentThreadID = s->syncTime = s->waitTime = 0;
  s->qTimeInMS = -1;
  s->bitFlags = s->tlFlowpathType = s->OTL_version = s->OTL_traceflag = 0;
}

// What a transaction leaves in its state beyond the fields above: its session
// and page ids, its debug trail, its callout and span numbers. None of it may
// reach the next transaction of the state.
void clearCarriedFields(QXPerThreadData_t* s) {
  s->qxSessionId = s->prev_fp_start_time = 0;
  s->instrumented = s->btCategory = s->exceptionCount = s->totalFpcount = 0;
  s->tierID = s->qxAppServerID = s->appID = 0;
  s->trvSID = s->QXPageID = s->last_fptimestamp_from_cookie = 0;
  s->debugModeLen = 0;
  s->debugModeBuf[0] = 0;
  s->tierCallOutSeqNum = 0;
  s->tlServiceMethodDepth = 0;
  s->tlSQLObj.sqlId = s->tlSQLObj.startTime = s->tlSQLObj.backendId = 0;
  s->trans_span_id[0] = s->callout_span_id[0] = 0;
  Span_Callouts_Fields& span = s->spanFields;
  span.callout_span_id[0] = span.host[0] = span.port[0] = span.url_query[0] = span.dbtype[0] = 0;
  span.start_time = span.end_time = 0;
  s->tracerequest = 0;
}

void clearMethodCounters(QXPerThreadData_t* s) {
  // Balanced entries and exits leave every counter at 0: then there is nothing to clear.
  if (s->openEntryCount != 0) std::memset(s->methodEntryExitCounter, 0, sizeof s->methodEntryExitCounter);
  s->openEntryCount = 0;
}

}  // namespace

TLSDataStruct* hotspotEntry(TLSDataTable* table, long long idx) {
  if (!table || idx < 0 || idx / QX_HOTSPOT_ROW_SIZE >= QX_HOTSPOT_MAX_ROWS) return nullptr;
  TLSDataStruct* row = table->rows[idx / QX_HOTSPOT_ROW_SIZE].load(std::memory_order_acquire);
  return row ? &row[idx % QX_HOTSPOT_ROW_SIZE] : nullptr;
}

void resetAllThreadLocals(QXPerThreadData_t* qxTD, TLSDataTable* tlsdatastruct) {
  if (!qxTD) return;
  clearIdentity(qxTD);
  freeOwnedTexts(qxTD);
  clearTransactionFields(qxTD);
  if (TLSDataStruct* entry = hotspotEntry(tlsdatastruct, qxTD->tlsIdx)) *entry = TLSDataStruct{};
  clearMethodCounters(qxTD);
  clearCarriedFields(qxTD);
  FreeMData(qxTD);
}

void FreeMData(QXPerThreadData_t* qxTD) {
  if (qxTD) qxTD->sdkAgentHash.count = 0;
}

void resetMonitorDataModel(QXPerThreadData_t* qxTD) {
  if (!qxTD) return;
  if (!qxTD->tlMonitorDataModel) {
    QX_FP_LOG(0, "Info", "In reset tlsslot, tlMonitorDataModel is NULL");
    return;
  }
  QXProxyInstance_t* app = qxCurrentInstance();
  if (app && app->QXSys.proxyMode == 1) qxTD->tlMonitorDataModel = nullptr;
}
