#include "proxyServer/QXTransactionReplay.h"

#include <apr_time.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "QXAutoInstrState.h"
#include "QXAutoInstrumentation.h"
#include "QXExceptionRecords.h"
#include "QXInstance.h"
#include "QXManageTierCallOut.h"
#include "flowpath/QXFlowpathGenerator.h"
#include "flowpath/QXPerThreadData.h"
#include "flowpath/QXStateFlags.h"
#include "http/QXHttpCapture.h"
#include "http/QXTraceContext.h"
#include "proxyServer/QXProxyRegister.h"
#include "proxyServer/QXProxyRegistry.h"
#include "proxyServer/QXUdpRegistry.h"
#include "qxlb_encode.h"
#include "qxlb_mem_pool.h"
#include "qxlb_mt_log.h"

std::atomic<int> qxStaleTransactionSeconds{300};
std::atomic<long long> qxReplayDroppedBeforeConnection{0};

// The transactions of one instance, by the agent's process and flowpath instance. The
// handle names the state and its generation: a state the test stop reclaimed
// and reused is not taken for the agent's transaction.
struct QXReplayMap {
  std::mutex lock;
  std::unordered_map<std::string, qxBTHandle> tx;  // "<process index>:<flowpath instance>" of a TCP agent, or a request key
};

namespace {

std::atomic<long long> gReclaimedTotal{0};

QXReplayMap* mapOf(QXProxyInstance_t* rec, bool create) {
  QXReplayMap* m = rec->replayMap.load(std::memory_order_acquire);
  if (m || !create) return m;
  auto* made = new QXReplayMap();
  if (rec->replayMap.compare_exchange_strong(m, made)) {
    rec->resetTimeInterval = apr_time_as_msec(apr_time_now());
    return made;
  }
  delete made;
  return m;
}

// ---- Parsing ----

// Where each type keeps the lengths of its strings (body offsets, in body order).
struct RecordLayout {
  size_t fixed;
  std::vector<size_t> lengthAt;
  bool negativeRejects;  // a negative length rejects the record (else: the string is absent)
  const char* negativeMessage;
  const char* tooLongMessage;
};

const RecordLayout kLayouts[QX_FRAME_TYPES] = {
    {44, {28, 32, 36, 40}, true, "Invalid(Negative) values received at Method Entry. Returning.",
     "Invalid(Negative) values received length -Ve at MethodEntry. Returning."},
    {76, {48, 52, 56}, true, "Invalid(Negative) values received at MethodExit. Returning.",
     "Invalid(Negative) values for length received at MethodExit. Returning."},
    {48, {0, 4, 8, 12, 16, 20}, true, "Invalid(Negative) values received at transactionStart. Returning.",
     "Invalid(Negative) values received at transactionStart. Returning."},
    {32, {}, true, nullptr, "Invalid(Negative) values received at transactionEnd. Returning."},
    {8, {}, true, nullptr, "Invalid(Negative) values received at transactionReset. Returning."},
    {44, {4, 16, 8, 12, 20, 24}, false, nullptr, nullptr},
    {40, {4, 8, 20, 24, 28}, false, nullptr, nullptr},
    {28, {4, 8}, false, nullptr, "len condition failed, threfore returning"},
};

int64_t le(const char* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  if (bytes == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
  return static_cast<int64_t>(v);
}

// One parsed record: the fixed part and its strings (absent ones empty and not present).
struct Record {
  const char* fixed = nullptr;
  std::string text[QX_FRAME_MAX_STRINGS];
  bool present[QX_FRAME_MAX_STRINGS] = {};
  int32_t i32(size_t at) const { return static_cast<int32_t>(le(fixed + at, 4)); }
  int64_t i64(size_t at) const { return le(fixed + at, 8); }
  // A time or a span: the encoder never sends a negative one, and none beyond about a century from
  // the epoch in milliseconds; outside that the engine's arithmetic on it would overflow.
  int64_t time(size_t at) const {
    constexpr int64_t kMaxWireTime = int64_t{1} << 42;
    int64_t v = i64(at);
    return v < 0 ? 0 : v > kMaxWireTime ? kMaxWireTime : v;
  }
  const char* str(int i) const { return present[i] ? text[i].c_str() : nullptr; }
};

void reject(const char* message) {
  if (message) QX_CTRL_LOG(0, "Info", "%s", message);
}

// Copies the record out of the body; false when it is to be dropped.
bool parse(const char* buff, long long len, int type, Record& r) {
  const RecordLayout& l = kLayouts[type];
  // The bytes handed over end with the frame's newline, which belongs to no field.
  const long long body = len - 1;
  if (body < static_cast<long long>(l.fixed)) {
    reject(l.tooLongMessage);
    return false;
  }
  r.fixed = buff;
  long long need = static_cast<long long>(l.fixed);
  int32_t lengths[QX_FRAME_MAX_STRINGS] = {};
  for (size_t i = 0; i < l.lengthAt.size(); ++i) {
    lengths[i] = r.i32(l.lengthAt[i]);
    if (lengths[i] < 0 && l.negativeRejects) {
      reject(l.negativeMessage);
      return false;
    }
    if (lengths[i] > 0) need += lengths[i];
  }
  if (need > body) {
    reject(l.tooLongMessage);
    return false;
  }
  const char* at = buff + l.fixed;
  for (size_t i = 0; i < l.lengthAt.size(); ++i) {
    if (lengths[i] <= 0) continue;
    size_t n = static_cast<size_t>(lengths[i]);
    const void* zero = std::memchr(at, 0, n);
    bool mustBeWhole = type == QX_FRAME_METHOD_ENTRY || (type == QX_FRAME_METHOD_EXIT && i == 1);
    if (zero && mustBeWhole) return false;
    r.text[i].assign(at, zero ? static_cast<size_t>(static_cast<const char*>(zero) - at) : n);
    r.present[i] = true;
    at += n;
  }
  return true;
}

// ---- Transactions ----

// The engine's state of the agent's transaction `fpi`, held; null when none is filed.
QXPerThreadData_t* findHeld(QXReplayMap& m, const std::string& key) {
  qxBTHandle handle = nullptr;
  {
    std::lock_guard<std::mutex> g(m.lock);
    auto it = m.tx.find(key);
    if (it == m.tx.end()) return nullptr;
    handle = it->second;
  }
  QXPerThreadData_t* s = qxAcquireState(handle);
  if (!s) {
    // Its state went back to the pool without a reset from the agent (a test stop).
    std::lock_guard<std::mutex> g(m.lock);
    auto it = m.tx.find(key);
    if (it != m.tx.end() && it->second == handle) m.tx.erase(it);
  }
  return s;
}

void forget(QXReplayMap& m, const std::string& key) {
  std::lock_guard<std::mutex> g(m.lock);
  m.tx.erase(key);
}

// The correlation argument of a start: the record's own, but for a thin "go" agent the configured
// header name, whose value the engine takes from the BT header text when correlation capture is on.
const char* correlationOf(const QXProxyInstance_t* rec, const Record& r, bool udp) {
  const char* type = rec->QXBCISetting.agentType;
  if (!udp || !type || std::strcmp(type, "go") != 0) return r.str(5);
  const char* name = rec->QXSys.correlationIdHeader.load(std::memory_order_acquire);
  return name && *name ? name : nullptr;
}

// True when a transaction was started and filed under `mapKey`.
bool replayStart(QXProxyInstance_t* rec, QXReplayMap& m, const Record& r, const std::string& mapKey, bool udp) {
  const long long fpi = r.i64(24);
  // A start for a key still filed ends the earlier transaction: its state is given back.
  if (QXPerThreadData_t* earlier = findHeld(m, mapKey)) {
    forget(m, mapKey);
    reset(earlier);
    qxReleaseState(earlier);
  }
  char key[24];
  std::snprintf(key, sizeof key, "%lld", fpi);
  std::string btHeader = r.text[2];
  QXPerThreadData_t* s = startFP(key, r.str(1), r.present[2] ? btHeader.data() : nullptr, nullptr, r.str(3), r.str(4),
                                 correlationOf(rec, r, udp), r.time(32), r.time(40));
  if (!s) return false;
  s->bitFlags |= QX_CPU_FROM_AGENT_FLAG;  // the ends and exits bring the agent's CPU times
  s->tierCallOutSeqNum = 0;  // the agent's transaction starts without a reservation
  if (r.present[0] && r.text[0].find('_') != std::string::npos) setTierCallOut(s, r.str(0));
  {
    std::lock_guard<std::mutex> g(m.lock);
    m.tx[mapKey] = qxHandleOfState(s);
  }
  qxReleaseState(s);
  return true;
}

long long flowpathOf(int type, const Record& r) {
  switch (type) {
    case QX_FRAME_METHOD_ENTRY: return r.i64(4);
    case QX_FRAME_METHOD_EXIT: return r.i64(32);
    case QX_FRAME_TRANSACTION_START: return r.i64(24);
    case QX_FRAME_TRANSACTION_END: return r.i64(4);
    case QX_FRAME_TRANSACTION_RESET: return r.i64(0);
    case QX_FRAME_EXCEPTION: return r.i64(28);
    case QX_FRAME_HTTP_HEADERS: return r.i64(32);
    default: return r.i64(12);
  }
}

void replayHeaders(QXPerThreadData_t* s, const Record& r) {
  const char* type = r.str(1);
  if (type && std::strcmp(type, "req") == 0) {
    // The client's ids reach record 2 and the spans: held to the rules of incoming headers.
    adoptForwardedTraceContext(s, r.str(2), r.str(3), r.str(4), r.i32(12), r.i32(16));
    sendHttpHdrReq(s, r.str(0), type, r.i32(0));
    return;
  }
  sendHttpHdrRep(s, r.str(0), type, r.i32(0));
}

// Replays a record of a filed transaction (every type but the start).
void replayOn(QXReplayMap& m, QXPerThreadData_t* s, int type, const Record& r, const std::string& mapKey, int udp) {
  switch (type) {
    case QX_FRAME_METHOD_ENTRY:
      qxMethodEntry(nullptr, s, r.str(0), r.str(1), r.str(2), r.i64(12), nullptr, nullptr, r.time(20), r.str(3));
      break;
    case QX_FRAME_METHOD_EXIT: {
      // A number the agent reserved for a correlation header since the last exit was taken from its
      // count there, at the header: the count here takes it too.
      const long long reserved = r.i64(60);
      if (!udp && reserved != 0 && reserved != s->tierCallOutSeqNum) ++s->seqNum;
      s->tierCallOutSeqNum = udp ? s->seqNum : reserved;
      qxMethodExit(nullptr, s, r.str(0), r.time(40), r.i32(0), r.str(1), r.time(24), r.i64(16), r.i32(12), nullptr,
                   r.i32(8), r.str(2), r.time(68), nullptr);
      break;
    }
    case QX_FRAME_TRANSACTION_END:
      endFP(s, r.i32(0), nullptr, r.time(12), r.time(20), r.i32(28), nullptr);
      break;
    case QX_FRAME_TRANSACTION_RESET:
      forget(m, mapKey);
      reset(s);
      break;
    case QX_FRAME_EXCEPTION:
      // The method is looked up by the throwing class and method in the table the transaction holds.
      handleExceptionParameters(s, nullptr, r.time(36), r.str(0), r.str(1), r.str(2), r.str(3), r.str(4), r.i32(0),
                                r.str(5));
      break;
    case QX_FRAME_HTTP_HEADERS: replayHeaders(s, r); break;
    case QX_FRAME_EXCEPTION_METHOD_EXIT:
      qxMethodExitException(nullptr, s, r.str(0), -1, 200, r.str(1), 0, 0, r.i64(20), 0, nullptr, r.i32(0));
      break;
    default: break;
  }
}

// A php agent's method exits feed the timing table of a running auto-instrumentation session,
// whether or not their transaction is filed; the table is made for such an agent first.
void timeMethodExit(QXProxyInstance_t* rec, const Record& r) {
  if (!qxAgentTypeIs(rec, "php")) return;
  {
    QXAutoInstrState_t& st = qxAutoInstrState(rec);
    std::lock_guard<std::mutex> g(st.lock);
    st.timingCreated = true;
  }
  if (!rec->qxAutoInstrumentation.isDebugSessionMode.load() || !r.present[0]) return;
  const long long duration = r.time(24);
  addMethodInHash(r.str(0), static_cast<int>(std::min<long long>(duration, INT32_MAX)));
}

// ---- Sweep ----

struct Stale {
  QXProxyInstance_t* rec;
  QXPerThreadData_t* state;  // held
};

// Takes the stale transactions out of the map of `rec`, held for their reset.
void collectStale(QXProxyInstance_t* rec, QXReplayMap& m, long long nowSeconds, std::vector<Stale>& out) {
  const long long age = qxStaleTransactionSeconds.load();
  std::lock_guard<std::mutex> g(m.lock);
  for (auto it = m.tx.begin(); it != m.tx.end();) {
    QXPerThreadData_t* s = qxAcquireState(it->second);
    if (!s) {
      it = m.tx.erase(it);  // its state was reclaimed by a test stop
      continue;
    }
    if (s->fpStartTimeforReset > 0 && nowSeconds - s->fpStartTimeforReset / 1000000 > age) {
      out.push_back({rec, s});
      it = m.tx.erase(it);
      continue;
    }
    qxReleaseState(s);
    ++it;
  }
}

}  // namespace

int readDataMessage(const char* buff, long long len, int type, int appIndex, int processIndex, int udp,
                    const char* key) {
  if (!buff || len <= 0) return -1;
  if (type < 0 || type >= QX_FRAME_TYPES) {
    QX_CTRL_LOG(1, "Info", "M Type unknown");
    return -1;
  }
  QXProxyInstance_t* rec = qxCurrentInstance();
  Record r;
  if (!parse(buff, len, type, r)) return 0;
  QXReplayMap* m = rec && (!udp || key) ? mapOf(rec, true) : nullptr;
  if (!m) return -2;
  const std::string mapKey =
      udp ? std::string(key) : std::to_string(processIndex) + ":" + std::to_string(flowpathOf(type, r));
  if (type == QX_FRAME_TRANSACTION_START) {
    if (replayStart(rec, *m, r, mapKey, udp) && udp) updateUDPClientDetails(appIndex, 0);
    return 0;
  }
  if (type == QX_FRAME_TRANSACTION_RESET) qxReplaySweepWhenDue(udp);
  if (type == QX_FRAME_METHOD_EXIT) timeMethodExit(rec, r);
  QXStateHold hold(findHeld(*m, mapKey));
  if (!hold.state) {
    QX_CTRL_LOG(1, "Info", "No transaction for key %s (record type %d): dropped", mapKey.c_str(), type);
    return 0;
  }
  replayOn(*m, hold.state, type, r, mapKey, udp);
  if (udp) updateUDPClientDetails(appIndex, 0);
  return 0;
}

void qxReplaySweepWhenDue(int udp) {
  QXProxyInstance_t* rec = qxCurrentInstance();
  if (!rec) return;
  const long long now = apr_time_as_msec(apr_time_now());
  if (now / 1000 - rec->resetTimeInterval.load() / 1000 <= qxStaleTransactionSeconds.load()) return;
  QX_CTRL_LOG(1, "Info", "Five minutes expired now resseting");
  rec->resetTimeInterval = now;
  resetFPafterThreshold(udp);
}

void resetFPafterThreshold(int udp) {
  std::vector<QXProxyInstance_t*> records;
  if (udp) {
    for (int i : qxUdpSlotsInUse()) records.push_back(qxUdpInstanceRecord(i));
  } else {
    for (int i = 0; i < qxProxyAppCount(); ++i) records.push_back(qxProxyInstanceRecord(i));
  }
  QX_CTRL_LOG(1, "Info", "Method Called with numberofInstance = [%zu]", records.size());
  qxReplaySweep(records);
}

void qxReplaySweep(const std::vector<QXProxyInstance_t*>& records) {
  const long long nowSeconds = apr_time_now() / 1000000;
  std::vector<Stale> stale;
  for (QXProxyInstance_t* rec : records) {
    QXReplayMap* m = rec ? mapOf(rec, false) : nullptr;
    if (m) collectStale(rec, *m, nowSeconds, stale);
  }
  QXProxyInstance_t* previous = tlqxApplication;
  for (const Stale& s : stale) {
    tlqxApplication = s.rec;
    QX_LOG("CONTROL_THREAD", "Info", "Transaction %lld had no reset within %d seconds: reclaimed",
           s.state->flowpathInstance, qxStaleTransactionSeconds.load());
    reset(s.state);
    qxReleaseState(s.state);
  }
  tlqxApplication = previous;
  long long total = gReclaimedTotal.fetch_add(static_cast<long long>(stale.size())) + static_cast<long long>(stale.size());
  QX_CTRL_LOG(2, "Info",
              "Counter for Number of Reset Called in current Iteration = [%zu] and Over all Counter for Number of "
              "Reset Called = [%lld] ",
              stale.size(), total);
}

void qxReplayForgetTransactions(QXProxyInstance_t* rec) {
  QXReplayMap* m = rec ? mapOf(rec, false) : nullptr;
  if (!m) return;
  std::lock_guard<std::mutex> g(m->lock);
  m->tx.clear();
}

size_t qxReplayTransactionCount(QXProxyInstance_t* rec) {
  QXReplayMap* m = rec ? mapOf(rec, false) : nullptr;
  if (!m) return 0;
  std::lock_guard<std::mutex> g(m->lock);
  return m->tx.size();
}

QXPerThreadData_t* qxReplayFindTransaction(QXProxyInstance_t* rec, const std::string& key) {
  QXReplayMap* m = rec ? mapOf(rec, false) : nullptr;
  return m ? findHeld(*m, key) : nullptr;
}

void qxReplayResetTransactions(QXProxyInstance_t* rec) {
  QXReplayMap* m = rec ? mapOf(rec, false) : nullptr;
  if (!m) return;
  std::vector<qxBTHandle> open;
  {
    std::lock_guard<std::mutex> g(m->lock);
    for (const auto& e : m->tx) open.push_back(e.second);
    m->tx.clear();
  }
  QXProxyInstance_t* previous = tlqxApplication;
  tlqxApplication = rec;
  for (qxBTHandle h : open) {
    if (QXPerThreadData_t* s = qxAcquireState(h)) {
      reset(s);
      qxReleaseState(s);
    }
  }
  tlqxApplication = previous;
}
