// Agent processes of two applications send frames to the qxproxy program;
// each application's collector data connection carries the records of its
// own transactions.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <sstream>
#include <tuple>
#include <utility>
#include <memory>
#include <string>
#include <vector>

#include "qxlb_encode.h"
#include "support/collector_run.h"
#include "support/file_service.h"
#include "support/proxy_process.h"
#include "support/test_collector.h"
#include "support/traced_agent_process.h"
#include "support/wait_bound.h"

namespace {

using qxtest::ConnKind;
using qxtest::countOf;
using qxtest::dataOf;
using qxtest::Ms;
using qxtest::ProxyAgentConn;
using qxtest::ProxyProcess;
using qxtest::registration;
using qxtest::TestCollector;

using qxtest::kWait;
constexpr long long kIdBase = 0x4000000000000000LL;

using qxtest::collectorEnv;
using qxtest::fieldsOf;

// One agent process: its control and data connections, and the index the proxy gave it.
struct AgentProcess {
  std::unique_ptr<ProxyAgentConn> ctrl, data;
  long long procIndex = -1;
  std::string app;
  long long pid;

  AgentProcess(const ProxyProcess& proxy, const std::string& application, long long processId)
      : app(application), pid(processId) {
    ctrl = std::make_unique<ProxyAgentConn>(proxy.port());
    EXPECT_TRUE(ctrl->send(registration("qx_ctrl_msg_req:", app, pid)));
    EXPECT_TRUE(ctrl->waitForText("procIndex=", kWait));
    const std::string& r = ctrl->received();
    procIndex = std::atoll(r.c_str() + r.find("procIndex=") + 10);
  }
  void openData(const ProxyProcess& proxy) {
    data = std::make_unique<ProxyAgentConn>(proxy.port());
    EXPECT_TRUE(data->send(registration("qx_data_msg_req:", app, pid)));
  }
  long long id(int n) const { return kIdBase + (procIndex << 46) + n; }
  // The frames of one request with a method (five with the reset), and a heart-beat among them.
  std::string request(int n, bool withReset = true) const {
    const long long fpi = id(n);
    std::string s = qxFrameBytes(qxTransactionStartFrame(-1, fpi, nullptr, "/cart", nullptr, nullptr, nullptr,
                                                         nullptr, 0)) +
                    qxFrameBytes(qxMethodEntryFrame(0, fpi, 1, "checkout", nullptr, nullptr, 0, nullptr)) + "\n" +
                    qxFrameBytes(qxMethodExitFrame(0, 200, 1, 0, 1, 3, fpi, 0, "checkout", nullptr, 0, 0, nullptr)) +
                    qxFrameBytes(qxTransactionEndFrame(200, fpi, 0, 0, 0));
    if (withReset) s += qxFrameBytes(qxTransactionResetFrame(fpi));
    return s;
  }
  // One request, sent as the library sends it, in pieces of 7 bytes.
  void trace(int n, bool withReset = true) {
    const std::string s = request(n, withReset);
    for (size_t at = 0; at < s.size(); at += 7) data->send(s.substr(at, 7));
  }
};

using qxtest::kStartCommand;

TEST(ProxyReplay, EachApplicationsCollectorGetsTheRecordsOfItsOwnProcesses) {
  TestCollector collector;
  ProxyProcess proxy("", collectorEnv(collector));
  AgentProcess a1(proxy, "A", 100), a2(proxy, "A", 101), b(proxy, "B", 200);
  ASSERT_NE(a1.procIndex, a2.procIndex);
  ASSERT_TRUE(collector.sendControlTo("A", kStartCommand));
  ASSERT_TRUE(collector.sendControlTo("B", kStartCommand));
  ASSERT_TRUE(collector.waitUntil(
      [&] { return countOf(dataOf(collector, "A"), "99,") > 0 && countOf(dataOf(collector, "B"), "99,") > 0; }, kWait))
      << collector.bytes(ConnKind::Data);
  for (AgentProcess* p : {&a1, &a2, &b}) p->openData(proxy);
  constexpr int kRequests = 5;
  // Process indexes count per application: B's first process has the ids of A's, so it counts from 1000.
  for (int n = 1; n <= kRequests; ++n)
    for (AgentProcess* p : {&a1, &a2, &b}) p->trace(p == &b ? 1000 + n : n);
  auto done = [&](const std::string& app, size_t count) { return countOf(dataOf(collector, app), "\n4,") >= count; };
  ASSERT_TRUE(collector.waitUntil([&] { return done("A", 2 * kRequests) && done("B", kRequests); }, kWait))
      << dataOf(collector, "A");
  const std::string aBytes = dataOf(collector, "A"), bBytes = dataOf(collector, "B");
  for (int n = 1; n <= kRequests; ++n) {
    for (const AgentProcess* p : {&a1, &a2}) {
      EXPECT_EQ(countOf(aBytes, "\n2," + std::to_string(p->id(n)) + ","), 1u) << n;
      EXPECT_EQ(countOf(aBytes, "\n4," + std::to_string(p->id(n)) + ","), 1u) << n;
      EXPECT_EQ(countOf(bBytes, std::to_string(p->id(n))), 0u);
    }
    EXPECT_EQ(countOf(bBytes, "\n4," + std::to_string(b.id(1000 + n)) + ","), 1u) << n;
    EXPECT_EQ(countOf(aBytes, std::to_string(b.id(1000 + n))), 0u);
  }
  EXPECT_EQ(countOf(aBytes, "\n4,"), 2u * kRequests);
  EXPECT_EQ(countOf(bBytes, "\n4,"), static_cast<size_t>(kRequests));
  EXPECT_NE(aBytes.find(",checkout,"), std::string::npos);  // the method's id record
}

// An exception an agent reports inside a request reaches the application's collector as the
// announcements of its texts and its record 38.
TEST(ProxyReplay, AnAgentsExceptionReachesTheCollectorAsExceptionRecords) {
  TestCollector collector;
  ProxyProcess proxy("", collectorEnv(collector));
  AgentProcess a(proxy, "A", 100);
  ASSERT_TRUE(collector.sendControlTo("A", kStartCommand));
  ASSERT_TRUE(collector.waitUntil([&] { return countOf(dataOf(collector, "A"), "99,") > 0; }, kWait));
  a.openData(proxy);
  const long long fpi = a.id(1);
  const std::string frames =
      qxFrameBytes(qxTransactionStartFrame(-1, fpi, nullptr, "/cart", nullptr, nullptr, nullptr, nullptr, 0)) +
      qxFrameBytes(qxMethodEntryFrame(0, fpi, 1, "checkout", nullptr, nullptr, 0, nullptr)) +
      qxFrameBytes(qxExceptionFrame(fpi, 0, "java.io.IOException", "disk full", "Cart", "checkout", "no space", 7,
                                    "at Cart.checkout")) +
      qxFrameBytes(qxMethodExitFrame(0, 200, 1, 0, 1, 3, fpi, 0, "checkout", nullptr, 0, 0, nullptr)) +
      qxFrameBytes(qxTransactionEndFrame(500, fpi, 0, 0, 0)) + qxFrameBytes(qxTransactionResetFrame(fpi));
  ASSERT_TRUE(a.data->send(frames));
  const std::string record38 = "\n38," + std::to_string(fpi) + ",";
  ASSERT_TRUE(collector.waitUntil([&] { return countOf(dataOf(collector, "A"), record38) == 1; }, kWait))
      << dataOf(collector, "A");
  const std::string bytes = dataOf(collector, "A");
  const size_t at38 = bytes.find(record38);
  for (const char* meta : {"\n32,1,java.io.IOException\n", "\n33,1,Cart\n", "\n34,1,checkout\n",
                           "\n35,1,disk full\n", "\n36,1,no space\n"}) {
    EXPECT_EQ(countOf(bytes, meta), 1u) << meta << bytes;
    EXPECT_LT(bytes.find(meta), at38) << meta;  // announced before the record that uses the id
  }
  EXPECT_NE(bytes.find(",7,1,1,at Cart.checkout\n", at38), std::string::npos) << bytes.substr(at38);
}

// The argument value an agent gives with a method's exit reaches the collector as record 19, which
// carries the id of the pseudo header "Custom_Header": the proxy enters it in its header dictionary and
// announces it by record 6 before the record that uses it; the exit item points at the record.
TEST(ProxyReplay, AnArgumentValueReachesTheCollectorAsRecord19) {
  TestCollector collector;
  ProxyProcess proxy("", collectorEnv(collector));
  AgentProcess a(proxy, "A", 100);
  const std::string start = "qx_control_req:action=start_instrumentation;status=running;bciInstrSessionPct=100;"
                            "captureHTTPReqFullFp=1%20ALL;enableProcessNotificationPhase=1;\n";
  ASSERT_TRUE(collector.sendControlTo("A", start));
  ASSERT_TRUE(collector.waitUntil([&] { return countOf(dataOf(collector, "A"), "99,") > 0; }, qxtest::kWait));
  a.openData(proxy);
  const long long fpi = a.id(1);
  const std::string frames =
      qxFrameBytes(qxTransactionStartFrame(-1, fpi, nullptr, "/cart", nullptr, nullptr, nullptr, nullptr, 0)) +
      qxFrameBytes(qxMethodEntryFrame(0, fpi, 1, "checkout", nullptr, nullptr, 0, nullptr)) +
      qxFrameBytes(qxMethodExitFrame(0, 200, 1, 0, 1, 3, fpi, 0, "checkout", nullptr, 0, 0, "cart=7")) +
      qxFrameBytes(qxTransactionEndFrame(200, fpi, 0, 0, 0)) + qxFrameBytes(qxTransactionResetFrame(fpi));
  ASSERT_TRUE(a.data->send(frames));
  const std::string record4 = "\n4," + std::to_string(fpi) + ",";
  ASSERT_TRUE(collector.waitUntil([&] { return countOf(dataOf(collector, "A"), record4) == 1; }, qxtest::kWait))
      << dataOf(collector, "A");
  const std::string bytes = dataOf(collector, "A");
  const size_t at6 = bytes.find("\n6,Custom_Header,");
  ASSERT_NE(at6, std::string::npos) << bytes;
  const size_t idAt = at6 + std::string("\n6,Custom_Header,").size();
  const std::string headerId = bytes.substr(idAt, bytes.find('\n', idAt) - idAt);
  ASSERT_FALSE(headerId.empty());
  const size_t atMethod = bytes.find(",checkout,");
  ASSERT_NE(atMethod, std::string::npos) << bytes;
  const std::string mid = bytes.substr(atMethod + 10, bytes.find('\n', atMethod) - atMethod - 10);
  const std::string prefix = "\n19," + std::to_string(fpi) + ",2:" + mid + ":";
  const size_t at19 = bytes.find(prefix);
  ASSERT_NE(at19, std::string::npos) << bytes;
  EXPECT_LT(at6, at19);
  const std::string line19 = bytes.substr(at19 + 1, bytes.find('\n', at19 + 1) - at19 - 1);
  const std::string seq = line19.substr(prefix.size() - 1, line19.find(':', prefix.size() - 1) - prefix.size() + 1);
  EXPECT_EQ(line19, prefix.substr(1) + seq + ":" + headerId + ":1:<cart=7>|") << bytes;
  EXPECT_EQ(countOf(bytes, "\n19,"), 1u);
  const size_t at4 = bytes.find(record4);
  EXPECT_NE(bytes.find(mid + ":1_1:" + seq + "_", at4), std::string::npos) << bytes.substr(at4);  // thread 1
}

// An agent traces as soon as the start reaches it, and that first request arrives. Frames sent
// before the start have nowhere to go: they are dropped and counted, and a frame cut by then is
// kept whole for the bytes that follow.
TEST(ProxyReplay, TheFirstRequestAfterAStartArrivesAndEarlierFramesAreCountedAsDropped) {
  TestCollector collector;
  ProxyProcess proxy("", collectorEnv(collector));
  AgentProcess a(proxy, "A", 100);
  a.openData(proxy);
  const std::string second = a.request(2);
  constexpr size_t kCut = 30;  // inside the start frame of the second request
  ASSERT_TRUE(a.data->send(a.request(1) + second.substr(0, kCut)));
  ASSERT_TRUE(proxy.waitForTrace("dropped: the collector data connection is not up", kWait)) << proxy.trace();
  ASSERT_TRUE(collector.sendControlTo("A", kStartCommand));
  ASSERT_TRUE(a.ctrl->waitForText("action=start_instrumentation", kWait));
  ASSERT_TRUE(a.data->send(second.substr(kCut)));
  const std::string id = std::to_string(a.id(2));
  ASSERT_TRUE(collector.waitUntil([&] { return countOf(dataOf(collector, "A"), "\n4," + id + ",") == 1; }, kWait))
      << dataOf(collector, "A") << proxy.trace();
  const std::string bytes = dataOf(collector, "A");
  EXPECT_EQ(countOf(bytes, "\n2," + id + ","), 1u);
  EXPECT_EQ(countOf(bytes, std::to_string(a.id(1))), 0u);
  EXPECT_TRUE(proxy.waitForTrace("5 frames from '127.0.0.1:", kWait));
  EXPECT_NE(proxy.trace().find("were dropped before the collector data connection was up"), std::string::npos);
  EXPECT_FALSE(a.data->waitClosed(Ms(10)));
}

// Frames behind a line of a control connection replay; the lines before and behind them, and a
// frame cut between two writes, are neither lost nor taken for one another.
TEST(ProxyReplay, FramesBehindALineOfAControlConnectionReplay) {
  TestCollector collector;
  ProxyProcess proxy("", collectorEnv(collector));
  AgentProcess a(proxy, "A", 100);
  ASSERT_TRUE(collector.sendControlTo("A", kStartCommand));
  ASSERT_TRUE(collector.waitUntil([&] { return countOf(dataOf(collector, "A"), "99,") > 0; }, kWait));
  const long long fpi = a.id(1);
  const std::string end = qxFrameBytes(qxTransactionEndFrame(200, fpi, 0, 0, 0));
  const std::string first =
      "qx_control_req:action=send_file;keyword=One;\n" +
      qxFrameBytes(qxTransactionStartFrame(-1, fpi, nullptr, "/cart", nullptr, nullptr, nullptr, nullptr, 0)) +
      qxFrameBytes(qxMethodEntryFrame(0, fpi, 1, "pay\nnow", nullptr, nullptr, 0, nullptr)) +
      qxFrameBytes(qxMethodExitFrame(0, 200, 1, 0, 1, 3, fpi, 0, "pay\nnow", nullptr, 0, 0, nullptr)) +
      end.substr(0, 20);
  ASSERT_TRUE(a.ctrl->send(first));
  ASSERT_TRUE(a.ctrl->waitForText("qx_control_rep:action=FailedOne - ", kWait));
  ASSERT_TRUE(a.ctrl->send(end.substr(20) + qxFrameBytes(qxTransactionResetFrame(fpi)) +
                           "qx_control_req:action=send_file;keyword=Two;\n"));
  EXPECT_TRUE(a.ctrl->waitForText("qx_control_rep:action=FailedTwo - ", kWait));
  const std::string id = std::to_string(fpi);
  ASSERT_TRUE(collector.waitUntil([&] { return countOf(dataOf(collector, "A"), "\n4," + id + ",") == 1; }, kWait))
      << dataOf(collector, "A");
  const std::string bytes = dataOf(collector, "A");
  EXPECT_EQ(countOf(bytes, "\n2," + id + ","), 1u);
  EXPECT_EQ(countOf(a.ctrl->received(), "qx_control_rep:action=Failed"), 2u) << a.ctrl->received();
}

// A transaction whose reset never comes is reclaimed once it is older than the stale age, also when
// only another application's resets arrive.
TEST(ProxyReplay, AStaleTransactionIsReclaimedWhenAnotherInstanceTriggers) {
  TestCollector collector;
  std::map<std::string, std::string> env = collectorEnv(collector);
  env["QX_PROXY_STALE_SECONDS"] = "1";
  ProxyProcess proxy("", env);
  AgentProcess a(proxy, "A", 100), b(proxy, "B", 200);
  ASSERT_TRUE(collector.sendControlTo("A", kStartCommand));
  ASSERT_TRUE(collector.sendControlTo("B", kStartCommand));
  ASSERT_TRUE(collector.waitUntil(
      [&] { return countOf(dataOf(collector, "A"), "99,") > 0 && countOf(dataOf(collector, "B"), "99,") > 0; }, kWait));
  a.openData(proxy);
  b.openData(proxy);
  a.trace(1, false);
  const std::string line = "Transaction " + std::to_string(a.id(1)) + " had no reset within 1 seconds: reclaimed";
  int n = 0;
  EXPECT_TRUE(collector.waitUntil(
      [&] {
        b.trace(++n);
        return proxy.waitForTrace(line, Ms(200));
      },
      kWait));
}

}  // namespace

namespace {

using qxtest::ProxyWsConn;

// Agents that reach the proxy over websocket: the registration reply and the relayed start
// command arrive as messages in order, the data connection's frames (in pieces) replay as a TCP
// agent's do, and a client of the raw sub-protocol is connected and ignored.
TEST(ProxyReplay, AgentsOverWebsocketAreServedAsOverTcp) {
  TestCollector collector;
  ProxyProcess proxy("proxyWebsocket=1\n", collectorEnv(collector));
  ASSERT_GT(proxy.port(), 0) << proxy.trace();
  ProxyWsConn ctrl(proxy.port());
  ASSERT_TRUE(ctrl.upgraded());
  ASSERT_TRUE(ctrl.send(registration("qx_ctrl_msg_req:", "A", 100)));
  ASSERT_TRUE(ctrl.waitForText("procIndex=", kWait)) << proxy.trace();
  ASSERT_TRUE(collector.sendControlTo("A", kStartCommand));
  ASSERT_TRUE(ctrl.waitForText("action=start_instrumentation", kWait));
  const std::vector<std::string> messages = ctrl.messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_NE(messages[0].find(";procIndex=0\n"), std::string::npos) << messages[0];
  EXPECT_EQ(messages[1].rfind("\nqx_control_req:action=start_instrumentation", 0), 0u) << messages[1];
  ASSERT_TRUE(collector.waitUntil([&] { return countOf(dataOf(collector, "A"), "99,") > 0; }, kWait));

  ProxyWsConn raw(proxy.port(), "QX_tcp");
  EXPECT_TRUE(raw.upgraded());
  EXPECT_TRUE(raw.send(registration("qx_data_msg_req:", "A", 100)));

  ProxyWsConn data(proxy.port());
  ASSERT_TRUE(data.send(registration("qx_data_msg_req:", "A", 100)));
  const long long fpi = kIdBase + 1;
  const std::string frames =
      qxFrameBytes(qxTransactionStartFrame(-1, fpi, nullptr, "/cart", nullptr, nullptr, nullptr, nullptr, 0)) +
      qxFrameBytes(qxMethodEntryFrame(0, fpi, 1, "checkout", nullptr, nullptr, 0, nullptr)) + "\n" +
      qxFrameBytes(qxMethodExitFrame(0, 200, 1, 0, 1, 3, fpi, 0, "checkout", nullptr, 0, 0, nullptr)) +
      qxFrameBytes(qxTransactionEndFrame(200, fpi, 0, 0, 0)) + qxFrameBytes(qxTransactionResetFrame(fpi));
  for (size_t at = 0; at < frames.size(); at += 7) ASSERT_TRUE(data.send(frames.substr(at, 7)));
  const std::string id = std::to_string(fpi);
  ASSERT_TRUE(collector.waitUntil([&] { return countOf(dataOf(collector, "A"), "\n4," + id + ",") == 1; }, kWait))
      << dataOf(collector, "A") << proxy.trace();
  EXPECT_EQ(countOf(dataOf(collector, "A"), "\n2," + id + ","), 1u);
}

}  // namespace

namespace {

// ---- One transaction through the proxy and the same transaction direct ----

// The names a proxied and a direct agent process share.
std::map<std::string, std::string> namesOf(std::map<std::string, std::string> env) {
  env["TRV_APP_AGENT_INSTANCE"] = "A";
  env["TRV_APP_AGENT_TIER"] = "T";
  env["TRV_APP_AGENT_SERVER"] = "S";
  return env;
}


// The line of record `type` (its "\n<type>,<id>," start) of transaction `id`; empty when none.
std::string recordOf(const std::string& bytes, int type, long long id) {
  const std::string start = "\n" + std::to_string(type) + "," + std::to_string(id) + ",";
  const size_t at = bytes.find(start);
  if (at == std::string::npos) return {};
  return bytes.substr(at + 1, bytes.find('\n', at + 1) - at - 1);
}

std::string joined(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(1, sep) : "") + parts[i];
  return out;
}

// `text` with every whole field `id` written `name`.
std::string named(std::vector<std::string> fields, const std::string& id, const std::string& name, char sep) {
  for (std::string& f : fields)
    if (f == id) f = name;
  return joined(fields, sep);
}

// A blob item: a method's entry or exit ("<mid>:<thread>_<event>_<times>...") keeps its method, thread
// and event and shows its times as "t"; a callout item ("T<seq>:<id>:<duration>:...:<start>...") keeps
// all but its duration and start.
std::string itemMasked(const std::string& item, const std::string& thread) {
  if (item[0] == 'T') {
    const bool closed = item.back() == '_';
    std::vector<std::string> f = fieldsOf(closed ? item.substr(0, item.size() - 1) : item, ':');
    for (size_t i : {2u, 5u})
      if (i < f.size()) f[i] = "t";
    return joined(f, ':') + (closed ? "_" : "");
  }
  const size_t colon = item.find(':');
  std::vector<std::string> f = fieldsOf(item.substr(colon + 1), '_');
  if (!f.empty() && f[0] == thread) f[0] = "tid";
  for (size_t i = 2; i < f.size(); ++i)
    if (!f[i].empty()) f[i] = "t";
  return item.substr(0, colon + 1) + joined(f, '_');
}

std::string blobMasked(const std::string& blob, const std::string& thread) {
  std::string out;
  for (size_t at = 0; at < blob.size();) {
    size_t end;
    if (blob[at] == 'T' || blob[at] == 'e') {
      end = blob.find('_', at);
      end = end == std::string::npos ? blob.size() : end + 1;
    } else {
      end = blob.find("__", at);
      end = end == std::string::npos ? blob.size() : blob.find_first_not_of('_', end);
      if (end == std::string::npos) end = blob.size();
    }
    out += itemMasked(blob.substr(at, end - at), thread);
    at = end;
  }
  return out;
}

// Record 2 with its ids as "id" and its start time as "t".
std::string record2Masked(const std::string& line, long long id) {
  std::vector<std::string> f = fieldsOf(line, ',');
  if (f.size() > 2) f[2] = "t";
  return named(f, std::to_string(id), "id", ',');
}

// Record 4 with its id as "id", its CPU and response times as "t", and its blob's times and the
// agent's thread id (its process id, `thread`) hidden.
std::string record4Masked(const std::string& line, long long id, const std::string& thread) {
  std::vector<std::string> f = fieldsOf(line, ',');
  if (f.size() < 12) return line;
  f[1] = "id";
  f[4] = f[5] = "t";
  const std::string blob = joined(std::vector<std::string>(f.begin() + 11, f.end()), ',');
  f.resize(11);
  return joined(f, ',') + "," + blobMasked(blob, thread);
}

// The agent thread id of the entry items of record 4: the first non-zero thread field.
std::string threadOf(const std::string& record4) {
  for (size_t at = record4.find(':'); at != std::string::npos; at = record4.find(':', at + 1)) {
    const size_t end = record4.find('_', at);
    const std::string t = record4.substr(at + 1, end - at - 1);
    if (!t.empty() && t != "0" && t.find_first_not_of("0123456789") == std::string::npos) return t;
  }
  return {};
}

// The opening of a data connection: its request line and what follows up to the first record 99's
// line, the collector's port and the process id hidden.
std::string openingMasked(const std::string& bytes) {
  const size_t end = bytes.find('\n', bytes.find("\n99,") + 1);
  std::string out = bytes.substr(0, end == std::string::npos ? bytes.size() : end + 1);
  for (const char* key : {"QXCollectorPort=", "pid="}) {
    const size_t at = out.find(key);
    if (at == std::string::npos) continue;
    const size_t from = at + std::strlen(key);
    out.replace(from, out.find(';', from) - from, "#");
  }
  return out;
}

// A correlation header with its ids and time hidden: what remains names the caller's place.
std::string headerMasked(const std::string& header, long long id) {
  std::vector<std::string> f = fieldsOf(header, '_');
  if (f.size() > 4) f[4] = "t";
  return named(f, std::to_string(id), "id", '_');
}

}  // namespace

// Requests with a database callout, an HTTP callout and another database callout, or an exception
// in place of the second database callout, traced by an agent process through the proxy and
// by one connected to the collector itself: records 2 and 4 are the same bytes but for the ids and
// times, the HTTP callout's correlation header takes the same place in the sequence, and the two
// data connections open alike.
TEST(ProxyReplay, ATransactionThroughTheProxyGivesTheRecordsOfADirectAgent) {
  const std::string entryPoints = "m|queryCart|SQL_CALLOUT|1\nm|payment|HTTP_CALLOUT|1\n";
  TestCollector collector;
  qxtest::FileService files(collector);
  files.serveFile("QXEntryPointsFile", entryPoints);
  TestCollector directCollector;
  qxtest::FileService directFiles(directCollector);
  directFiles.serveFile("QXEntryPointsFile", entryPoints);
  ProxyProcess proxy("", collectorEnv(collector));
  ASSERT_GT(proxy.port(), 0) << proxy.trace();
  qxtest::TracedAgentProcess proxied(namesOf({{"TRV_APP_AGENT_QXCHOST", "10.255.255.1"},
                                              {"TRV_APP_AGENT_PROXYMODE", "1"},
                                              {"TRV_APP_AGENT_PROXYIP", "127.0.0.1"},
                                              {"TRV_APP_AGENT_PROXYPORT", std::to_string(proxy.port())}}));
  qxtest::TracedAgentProcess direct(namesOf(collectorEnv(directCollector)));
  const auto start = [](const qxtest::FileService& f) {
    return "qx_control_req:action=start_instrumentation;status=running;bciInstrSessionPct=100;QXEntryPointsFile=" +
           f.valueFor("QXEntryPointsFile", "entry.txt") + ";\n";
  };
  ASSERT_TRUE(collector.sendControlTo("A", start(files), qxtest::kWait)) << proxy.trace();
  ASSERT_TRUE(directCollector.sendControlTo("A", start(directFiles), qxtest::kWait));
  ASSERT_TRUE(proxied.waitRunning(qxtest::kWait)) << proxied.traceLog();
  ASSERT_TRUE(direct.waitRunning(qxtest::kWait)) << direct.traceLog();

  // Two requests: the second runs on a transaction slot the first used. The second database
  // callout's item carries the running number, which counts the HTTP callout's header. A third
  // request reports an exception before its HTTP callout, which takes a number too.
  std::vector<long long> proxiedIds, directIds;
  std::vector<std::string> proxiedHeaders, directHeaders;
  for (const auto& [name, callouts] : {std::pair<const char*, int>{"probe/cart?item=7", 2}, {"shop.Cart", 3}}) {
    const int count = callouts == 2 ? 2 : 1;
    for (auto [agent, ids, headers] : {std::tie(proxied, proxiedIds, proxiedHeaders),
                                       std::tie(direct, directIds, directHeaders)}) {
      const std::vector<long long> traced = agent.trace(count, name, 2, qxtest::kWait, callouts);
      ASSERT_EQ(traced.size(), static_cast<size_t>(count)) << agent.traceLog();
      ids.insert(ids.end(), traced.begin(), traced.end());
      headers.insert(headers.end(), agent.headers().begin(), agent.headers().end());
    }
  }
  ASSERT_TRUE(collector.waitUntil([&] { return !recordOf(dataOf(collector, "A"), 4, proxiedIds.back()).empty(); },
                                  qxtest::kWait))
      << dataOf(collector, "A") << proxy.trace();
  ASSERT_TRUE(directCollector.waitUntil(
      [&] { return !recordOf(dataOf(directCollector, "A"), 4, directIds.back()).empty(); }, qxtest::kWait));
  const std::string viaProxy = dataOf(collector, "A"), itself = dataOf(directCollector, "A");
  EXPECT_EQ(openingMasked(viaProxy), openingMasked(itself));
  ASSERT_EQ(proxiedHeaders.size(), proxiedIds.size());
  ASSERT_EQ(directHeaders.size(), directIds.size());
  // The exception's record went out in both.
  EXPECT_EQ(countOf(viaProxy, "\n38,"), 1u);
  EXPECT_EQ(countOf(itself, "\n38,"), 1u);
  for (size_t n = 0; n < proxiedIds.size(); ++n) {
    const long long p = proxiedIds[n], d = directIds[n];
    const std::string p4 = recordOf(viaProxy, 4, p), d4 = recordOf(itself, 4, d);
    EXPECT_EQ(record2Masked(recordOf(viaProxy, 2, p), p), record2Masked(recordOf(itself, 2, d), d)) << n;
    EXPECT_EQ(record4Masked(p4, p, threadOf(p4)), record4Masked(d4, d, threadOf(d4))) << n;
    EXPECT_EQ(headerMasked(proxiedHeaders[n], p), headerMasked(directHeaders[n], d)) << n;
    // The HTTP callout's item carries the number the header's place ends with.
    const std::string place = fieldsOf(proxiedHeaders[n], '_').at(2);
    const std::string seq = place.substr(place.rfind('.') + 1);
    EXPECT_NE(p4.find("__T" + seq + ":"), std::string::npos) << p4 << " " << place;
    EXPECT_NE(seq, "1") << place;
  }
}
