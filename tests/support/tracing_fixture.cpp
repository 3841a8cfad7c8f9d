#include "support/tracing_fixture.h"


#include "QXDataDispatcher.h"
#include "QXMethodManager.h"
#include "backend/QXBackendMonitor.h"
#include "bt/QXBTManager.h"
#include "mm/QXMethodMonitor.h"
#include "flowpath/QXFlowpathGenerator.h"
#include "qx_agent.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mem_pool.h"
#include "qxlb_utiles.h"
#include "qxbt/QXBTObject.h"
#include "flowpath/QXPerThreadData.h"
#include "support/bt_registry.h"

namespace qxtest {

void startTracing(int chunks, int chunkSize) {
  QXProxyInstance_t* app = qxCurrentInstance();
  app->QXSys.dataBuffMaxCount = chunks;
  app->QXSys.bciDataBufferMaxSize = chunkSize;
  app->server.trvEpochDiffTime = kTraceEpochMs;
  qxFixedClockMs = kTraceStartMs;
  qxFixedThreadCpuNs = 777;
  QXBTConfigModelInit();  // as a start-instrumentation command does
  QXBackendMonitorInit();
  QXMethodMonitorInit();
  buff_list_init();
  app->server.testRunRunning = 1;
}

void stopTracingClocks() {
  qxFixedClockMs = 0;
  qxFixedThreadCpuNs = 0;
}

void advanceClock(long long ms) { qxFixedClockMs += ms; }

TracingAgent::TracingAgent(int chunks, int chunkSize, const std::string& agentType) : agent(agentType, 1) {
  startTracing(chunks, chunkSize);
}

TracingAgent::~TracingAgent() {
  stopTracingClocks();
  agent_shutdown();
  releaseBTTagMap();
}

static std::string bytesOf(const nioSettings_t* chunk, int from) {
  return std::string(chunk->buff + from, static_cast<size_t>(chunk->use_len - from));
}

std::string pendingPoolBytes() {
  QXProxyInstance_t* app = qxCurrentInstance();
  QXMutexGuard write(app->bufferWriteLock);
  QXMutexGuard move(app->bufferMoveLock);
  std::string out;
  for (nioSettings_t* c = app->readList; c; c = c->next) out += bytesOf(c, c->send_len);
  if (nioSettings_t* current = app->QXBCIAgentBB.load()) out += bytesOf(current, 0);
  return out;
}

// Hands every chunk of the read list back to the write list, as the data thread does once it sent one.
static int recycle(std::string* sent) {
  QXProxyInstance_t* app = qxCurrentInstance();
  int n = 0;
  for (;; ++n) {
    nioSettings_t* chunk;
    {
      QXMutexGuard move(app->bufferMoveLock);
      chunk = app->QXCollectorBB;
    }
    if (!chunk) break;
    if (sent) *sent += bytesOf(chunk, chunk->send_len);
    chunk->use_len = chunk->send_len = 0;
    moveToWriteList();
  }
  return n;
}

std::string takeSentChunks() {
  std::string out;
  recycle(&out);
  return out;
}

int recycleSentChunks() { return recycle(nullptr); }

static bool isRecordOf(const std::string& line, std::initializer_list<int> ids) {
  if (ids.size() == 0) return true;
  for (int id : ids)
    if (line.rfind(std::to_string(id) + ",", 0) == 0) return true;
  return false;
}

std::vector<std::string> pendingRecords(std::initializer_list<int> ids) {
  std::vector<std::string> lines;
  std::string bytes = pendingPoolBytes();
  size_t start = 0;
  while (start < bytes.size()) {
    size_t nl = bytes.find('\n', start);
    size_t end = nl == std::string::npos ? bytes.size() : nl + 1;
    std::string line = bytes.substr(start, end - start);
    if (isRecordOf(line, ids)) lines.push_back(line);
    start = end;
  }
  return lines;
}

std::string recordField(const std::string& record, int index) {
  size_t start = 0;
  for (int i = 0; i < index && start != std::string::npos; ++i) {
    start = record.find(',', start);
    if (start != std::string::npos) ++start;
  }
  if (start == std::string::npos) return "";
  return record.substr(start, record.find_first_of(",\n", start) - start);
}

QXPerThreadData_t* stateOfHandle(qxBTHandle h) {
  QXPerThreadData_t* s = qxAcquireState(h);
  qxReleaseState(s);
  return s;
}

HeldMethodVersion::HeldMethodVersion() : node(qxPinCurrentMethodVersion(nullptr)) {}

HeldMethodVersion::~HeldMethodVersion() { qxUnpinMethodVersion(node); }

methodPropProperties* fileCallout(const char* name, int type, int callOutValue) {
  node_t* node = getCurrentMethodTable();
  getMethodHashMapLock();
  methodPropProperties* m = updateMethodHashMap(name, 2, type, node, callOutValue);
  releaseMethodHashMapLock();
  return m;
}

FixedClock::FixedClock(long long ms) { qxFixedClockMs = ms; }
FixedClock::~FixedClock() { qxFixedClockMs = 0; }
void FixedClock::set(long long ms) { qxFixedClockMs = ms; }
void FixedClock::advance(long long ms) { qxFixedClockMs += ms; }

std::string btOf(qxBTHandle h) {
  const BTObject* bt = stateOfHandle(h)->tlBTObj;
  return bt ? bt->bt_name : "<none>";
}

std::string text(const char* t) { return t ? t : "(null)"; }

}  // namespace qxtest
