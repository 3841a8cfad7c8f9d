// The data connection's stream across crashes and run ends: records keep the ids of the run and
// connection that carry them, and whatever does not reach the collector is counted as dropped.
#include "QXDataDispatcher.h"

#include <apr_portable.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <stop_token>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QXAutoSensorUsingStackTrace.h"
#include "QXEnableResourceUrl.h"
#include "qx_agent.h"
#include "qx_sdk.h"
#include "support/collector_run.h"
#include "support/file_service.h"
#include "support/tracing_fixture.h"
#include "support/wait_bound.h"

using qxtest::CollectorRun;
using qxtest::ConnKind;
using qxtest::kRecord99;
using qxtest::kWait;
using qxtest::loggedDrops;
using qxtest::poolRecordsReceived;
using qxtest::recordsProduced;
using qxtest::waitFor;

namespace {

bool dataThreadRunning() { return QXProxyInstance->QXBCISetting.data_thread_running.load() != 0; }

using qxtest::fieldsOf;

bool isRecord(const std::string& line, int number) { return line.rfind(std::to_string(number) + ",", 0) == 0; }

// Whole lines that are records of the pool in `bytes`: heart-beats are empty lines, and the pseudo
// method's record opens each connection besides.
std::size_t recordLinesIn(const std::string& bytes) {
  std::size_t n = 0;
  for (std::size_t start = 0, end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = bytes.substr(start, end - start);
    n += !line.empty() && !qxtest::isPseudoMethodRecord(line);
  }
  return n;
}

// The records that had reached the crashed collector whole and that it never read.
std::size_t recordsUnreadAtCrash(const qxtest::ConnectionRecord& c) {
  if (c.unreadAtCrash.empty()) return 0;
  const std::string tail = c.bytes.substr(c.bytes.rfind('\n') == std::string::npos ? 0 : c.bytes.rfind('\n') + 1);
  return recordLinesIn(tail + c.unreadAtCrash);
}

// The method ids of a record 4's sequence blob, in order.
std::vector<std::string> methodIdsOf(const std::string& blob) {
  static const std::regex item("([0-9]+):[0-9_]*?_{2,3}");
  std::vector<std::string> ids;
  for (auto it = std::sregex_iterator(blob.begin(), blob.end(), item); it != std::sregex_iterator(); ++it)
    ids.push_back((*it)[1].str());
  return ids;
}

// Checks that every record 2 and 4 of the connection uses ids that records 7 and 5 earlier on the same
// connection gave, and gave to the URL and method of that very transaction (thread k's requests go to
// /probe/t<k> and run method probe.t<k>.work, besides the callouts' methods Probe.*).
void expectIdsValidOnTheirConnection(const qxtest::ConnectionRecord& c, std::size_t index) {
  std::map<std::string, std::string> btName, methodName;
  int checked2 = 0, checked4 = 0;
  for (const std::string& l : c.lines) {
    const std::vector<std::string> f = fieldsOf(l);
    if (isRecord(l, 7) && f.size() >= 3) btName[f[1]] = f[2];
    if (isRecord(l, 5) && f.size() >= 3) methodName[f.back()] = f[1];
    if (isRecord(l, 2) && f.size() > 6) {
      const std::string path = f[6].substr(0, f[6].find('?'));
      auto bt = btName.find(f[5]);
      ASSERT_NE(bt, btName.end()) << "connection " << index << ": record 2 of " << f[6] << " carries BT id " << f[5]
                                  << ", which no record 7 on this connection gave";
      EXPECT_EQ(bt->second, path) << "connection " << index << ": record 2 of " << f[6] << " carries BT id " << f[5];
      ++checked2;
    }
    if (isRecord(l, 4) && f.size() > 11) {
      auto bt = btName.find(f[6]);
      ASSERT_NE(bt, btName.end()) << "connection " << index << ": record 4 carries BT id " << f[6]
                                  << ", which no record 7 on this connection gave: " << l;
      const std::string thread = bt->second.rfind("/probe/", 0) == 0 ? bt->second.substr(7) : "";
      std::vector<std::string> ids = methodIdsOf(f[11]);
      // The first item is the request's own pseudo method (its announcement is another matter).
      for (std::size_t i = 1; i < ids.size(); ++i) {
        if (ids[i] == ids[0]) continue;
        auto m = methodName.find(ids[i]);
        ASSERT_NE(m, methodName.end()) << "connection " << index << ": record 4 uses method id " << ids[i]
                                       << ", which no record 5 on this connection gave: " << l;
        const bool callout = m->second.rfind("Probe.", 0) == 0;
        if (!thread.empty() && !callout) EXPECT_EQ(m->second, "probe." + thread + ".work") << l;
      }
      ++checked4;
    }
  }
  EXPECT_GT(checked2, 0) << "connection " << index;
  EXPECT_GT(checked4, 0) << "connection " << index;
}

// The agent's data socket: its peer has closed its window and acknowledged everything in flight, so
// nothing more reaches the peer until it reads.
bool dataSocketBlocked() {
  apr_socket_t* skt = QXProxyInstance->dataSkt.skt.load();
  apr_os_sock_t fd = -1;
  if (!skt || apr_os_sock_get(&fd, skt) != APR_SUCCESS || fd < 0) return false;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  return info.tcpi_snd_wnd == 0 && info.tcpi_unacked == 0;
}

// One request to /probe/<name> that runs method probe.<name>.work; with a `callee`, it also runs the
// statement "select <callee> from t" and calls http://probe.example/<callee>.
void probeRequestNamed(const std::string& name, long n, const std::string& callee = "") {
  const std::string url = "/probe/" + name + "?n=" + std::to_string(n);
  const std::string method = "probe." + name + ".work";
  qxBTHandle h = qx_bt_begin(url.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  if (!h) return;
  qx_method_entry(h, method.c_str());
  if (!callee.empty()) {
    const std::string statement = "select " + callee + " from t";
    qx_ip_db_callout_begin("Probe.query", h, statement.c_str(), nullptr);
    qx_ip_db_callout_end("Probe.query", "probedb", h, nullptr);
    qx_ip_http_callout_begin("Probe.call", h, "http://probe.example/");
    qx_ip_http_callout_end("Probe.call", ("http://probe.example/" + callee).c_str(), h, nullptr);
  }
  qx_method_exit(h, method.c_str(), nullptr);
  qx_bt_end(h, 200, 0, nullptr);
}

// The instance keeps its resource URLs for its life: a test releases them before the instance goes.
struct ForgetResourceUrls {
  ~ForgetResourceUrls() { qxForgetResourceUrls(); }
};

// One request of host thread `k`, under a URL of its own.
void probeRequest(int k, long n) { probeRequestNamed("t" + std::to_string(k), n); }

}  // namespace

// The collector dies and comes back, again and again, while eight host threads trace: each run's
// records reach only that run's connection, with ids that connection gave, and every record the
// host produced was received, counted as dropped, or was acknowledged by the dead collector's host
// and never read by it (what no agent can know).
TEST(DataAcrossCrashes, RecordsKeepTheirIdsAndEveryLossIsCounted) {
  qxDataRetryWaitMs = 100;
  qxASTickMs = 20;
  CollectorRun run;
  const char* fields = "status=running;bciInstrSessionPct=100;bciDataBufferMaxSize=16384;bciDataBufferMaxCount=64;";
  // The first run's data pool is made with its connection: the host threads begin once it is there.
  ASSERT_TRUE(run.start(fields));
  ASSERT_TRUE(run.waitForData(0, kRecord99));
  // The host threads stop and are joined however the test ends.
  std::vector<std::jthread> hosts;
  for (int k = 0; k < 8; ++k)
    hosts.emplace_back([k](const std::stop_token& stop) {
      for (long n = 0; !stop.stop_requested(); ++n) probeRequest(k, n);
    });
  const auto flowpathsSoFar = [&] { return run.collector().countLines(ConnKind::Data, qxtest::startsWith("4,")); };

  constexpr int kCrashes = 5;
  for (int crash = 0; crash < kCrashes; ++crash) {
    if (crash > 0) ASSERT_TRUE(run.start(fields)) << "crash " << crash;
    ASSERT_TRUE(run.waitForData(crash, kRecord99));
    ASSERT_TRUE(run.collector().waitForLines(ConnKind::Data, qxtest::startsWith("4,"), flowpathsSoFar() + 1000, kWait));
    // The collector stops reading; once its side holds all it takes, it dies with that unread.
    run.collector().setStalled(ConnKind::Data);
    ASSERT_TRUE(waitFor(dataSocketBlocked, kWait)) << "crash " << crash;
    run.collector().crash();
    EXPECT_TRUE(waitFor([] { return !dataThreadRunning() && QXProxyInstance->server.testRunRunning.load() == 0; },
                        kWait));
    run.collector().setStalled(ConnKind::Unknown);
    run.collector().restart();
    ASSERT_TRUE(run.collector().waitForConnections(ConnKind::Control, crash + 2, kWait));
  }
  // A last run that ends in good order.
  ASSERT_TRUE(run.start(fields));
  ASSERT_TRUE(run.waitForData(kCrashes, kRecord99));
  ASSERT_TRUE(run.collector().waitForLines(ConnKind::Data, qxtest::startsWith("4,"), flowpathsSoFar() + 1000, kWait));
  ASSERT_TRUE(run.stop());
  ASSERT_TRUE(waitFor([] { return !dataThreadRunning(); }, kWait));
  for (std::jthread& h : hosts) h.request_stop();
  for (std::jthread& h : hosts) h.join();
  ASSERT_TRUE(run.collector().waitForClosed(ConnKind::Data, kCrashes, kWait));

  const std::vector<qxtest::ConnectionRecord> data = run.collector().connections(ConnKind::Data);
  ASSERT_EQ(data.size(), static_cast<std::size_t>(kCrashes + 1)) << "one data connection per run";
  std::size_t received = 0, unread = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    SCOPED_TRACE("data connection " + std::to_string(i));
    expectIdsValidOnTheirConnection(data[i], i);
    received += poolRecordsReceived(data[i]);
    unread += recordsUnreadAtCrash(data[i]);
    if (i < data.size() - 1) EXPECT_FALSE(data[i].unreadAtCrash.empty()) << "the collector died with bytes unread";
  }
  const std::size_t produced = recordsProduced(run.records());
  const long long dropped = loggedDrops(run.agent().traceText());
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(static_cast<long long>(received), static_cast<long long>(produced) - dropped - static_cast<long long>(unread))
      << "produced " << produced << ", dropped " << dropped << ", unread at a crash " << unread;
}

// A new request and method met while the pool is full: their announcements find no room, so neither
// gets an id then; once the collector reads again, their next request numbers and announces both, and
// no record on the connection uses an id it never gave.
TEST(DataAcrossCrashes, AnIdIsGivenOnlyWithItsAnnouncement) {
  CollectorRun run;
  ForgetResourceUrls forget;
  qxtest::FileService files(run.collector());
  files.serveFile("QXEntryPointsFile", "m|Probe.query|SQL_CALLOUT|1\nm|Probe.call|HTTP_CALLOUT|1\n", 1);
  const std::string fields =
      "status=running;bciInstrSessionPct=100;bciDataBufferMaxSize=16384;bciDataBufferMaxCount=4;"
      "enableIPResourceURL=1;QXEntryPointsFile=" + files.valueFor("QXEntryPointsFile", "entry.txt") + ";";
  ASSERT_TRUE(run.start(fields));
  ASSERT_TRUE(run.waitForData(0, kRecord99));
  // The callouts' methods are numbered while the pool has room.
  probeRequestNamed("t0", 0, "warm");
  run.collector().setStalled(ConnKind::Data);
  long n = 1;
  ASSERT_TRUE(waitFor(
      [&] {
        for (int i = 0; i < 100; ++i) probeRequest(0, n++);
        return QXProxyInstance->QXSys.discardCount.load() > 0 && dataSocketBlocked();
      },
      kWait));
  // Longer than any record the full pool dropped, so no room left in its last chunk takes their
  // announcements: the request's (record 7) and method's (5); a known request's new statement (22) and URL (26).
  const std::string name = "t" + std::string(200, 'x');
  probeRequestNamed(name, 0);
  probeRequestNamed("t0", n++, name);
  run.collector().setStalled(ConnKind::Unknown);
  const auto announced = [&](const std::string& prefix, const std::string& text) {
    return run.collector().countLines(ConnKind::Data, [&](const std::string& l) {
      return l.rfind(prefix, 0) == 0 && l.find(text) != std::string::npos;
    }) > 0;
  };
  ASSERT_TRUE(waitFor(
      [&] {
        probeRequestNamed(name, 1, name);
        return announced("7,", ",/probe/" + name) && announced("5,", ",probe." + name + ".work,") &&
               announced("22,", ",select " + name + " from t") && announced("26,", name);
      },
      kWait));
  probeRequestNamed(name, 2);
  ASSERT_TRUE(run.stop());
  ASSERT_TRUE(run.collector().waitForClosed(ConnKind::Data, 0, kWait));

  const std::vector<qxtest::ConnectionRecord> data = run.collector().connections(ConnKind::Data);
  ASSERT_EQ(data.size(), 1u);
  expectIdsValidOnTheirConnection(data[0], 0);
  const std::string request = ",/probe/" + name + "?n=2";
  EXPECT_TRUE(std::any_of(data[0].lines.begin(), data[0].lines.end(), [&](const std::string& l) {
    return isRecord(l, 2) && l.find(request) != std::string::npos;
  })) << "the request after the pool had room again reached the collector";
}

// The data connection alone is reset while the run goes on: what its peer's host never acknowledged
// goes out again on the next connection, from the first record the collector lacks; nothing arrives
// twice and nothing is lost without a count.
TEST(DataAcrossCrashes, WhatThePeerNeverAcknowledgedGoesOutOnTheNextConnection) {
  qxDataRetryWaitMs = 100;
  CollectorRun run;
  const char* fields = "status=running;bciInstrSessionPct=100;bciDataBufferMaxSize=102400;bciDataBufferMaxCount=200;";
  ASSERT_TRUE(run.start(fields));
  ASSERT_TRUE(run.waitForData(0, kRecord99));
  run.collector().setStalled(ConnKind::Data);
  // More than the two hosts' socket buffers hold: the agent's side waits on a closed window.
  for (long n = 0; n < 30000; ++n) probeRequest(n % 8, n);
  ASSERT_TRUE(waitFor(dataSocketBlocked, kWait));
  run.collector().resetConnections(ConnKind::Data);
  run.collector().setStalled(ConnKind::Unknown);
  ASSERT_TRUE(run.waitForData(1, kRecord99));
  for (long n = 30000; n < 30100; ++n) probeRequest(n % 8, n);
  ASSERT_TRUE(run.stop());
  ASSERT_TRUE(run.collector().waitForClosed(ConnKind::Data, 1, kWait));
  ASSERT_TRUE(waitFor([] { return !dataThreadRunning(); }, kWait));

  const std::vector<qxtest::ConnectionRecord> data = run.collector().connections(ConnKind::Data);
  ASSERT_EQ(data.size(), 2u);
  EXPECT_FALSE(data[0].unreadAtCrash.empty());
  const std::size_t produced = recordsProduced(run.records());
  const std::size_t received = poolRecordsReceived(data[0]) + poolRecordsReceived(data[1]);
  const std::size_t unread = recordsUnreadAtCrash(data[0]);
  const long long dropped = loggedDrops(run.agent().traceText());
  // At most the record cut where the acknowledged bytes end, if its start had been given back.
  EXPECT_LE(dropped, 1);
  EXPECT_EQ(static_cast<long long>(received), static_cast<long long>(produced) - dropped - static_cast<long long>(unread))
      << "produced " << produced << ", dropped " << dropped << ", unread at the reset " << unread;
  // Much went out again: the second connection carries more than the requests made after the reset.
  // Each request has a URL of its own, so no transaction reached the collector twice.
  std::set<std::string> urls;
  std::size_t onSecond = 0;
  for (std::size_t c = 0; c < 2; ++c)
    for (const std::string& l : data[c].lines)
      if (isRecord(l, 2)) {
        EXPECT_TRUE(urls.insert(fieldsOf(l)[6]).second) << "twice: " << l;
        onSecond += c;
      }
  EXPECT_GT(onSecond, 1000u);
}

// A stop while a transaction is open: its records, cut by the end of the run (type 7), reach the
// collector ahead of record 10, on the run's connection.
TEST(RunEnd, TheTransactionsStillOpenAtAStopGoOutBeforeRecord10) {
  CollectorRun run;
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.waitForData(0, kRecord99));
  qxBTHandle open = qx_bt_begin("/audit/open", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(open, nullptr);
  qx_method_entry(open, "com.audit.Open.m");
  ASSERT_TRUE(run.stop());
  ASSERT_TRUE(run.collector().waitForClosed(ConnKind::Data, 0, kWait));
  const std::vector<std::string> lines = run.collector().connections(ConnKind::Data)[0].lines;
  auto at = [&](const std::function<bool(const std::string&)>& match) {
    return std::find_if(lines.begin(), lines.end(), match) - lines.begin();
  };
  const auto bt = at([](const std::string& l) { return isRecord(l, 7) && l.find(",/audit/open") != std::string::npos; });
  const auto method = at([](const std::string& l) { return isRecord(l, 5) && l.find(",com.audit.Open.m,") != std::string::npos; });
  const auto header = at([](const std::string& l) { return isRecord(l, 2) && l.find(",/audit/open,") != std::string::npos; });
  const auto complete = at([](const std::string& l) { return isRecord(l, 4); });
  const auto over = at([](const std::string& l) { return l == "10,"; });
  const auto none = static_cast<std::ptrdiff_t>(lines.size());
  ASSERT_LT(over, none) << "record 10";
  EXPECT_LT(bt, header);
  EXPECT_LT(method, complete);
  ASSERT_LT(header, over) << "record 2 of the open transaction";
  ASSERT_LT(complete, over) << "record 4 of the open transaction";
  EXPECT_EQ(fieldsOf(lines[complete])[1], fieldsOf(lines[header])[1]);
  EXPECT_EQ(fieldsOf(lines[complete])[7], "7") << lines[complete];
  EXPECT_EQ(over, none - 1) << "record 10 is the run's last record";
  EXPECT_EQ(loggedDrops(run.agent().traceText()), 0);
  // The host's handle is stale now: its end writes nothing more.
  qx_bt_end(open, 200, 0, nullptr);
}

// The host shuts down while the data thread waits to connect again: what the pool still holds is
// counted as dropped in the trace log.
TEST(RunEnd, RecordsStillInThePoolAtShutdownAreCountedAsDropped) {
  qxDataRetryWaitMs = 3600000;
  CollectorRun run;
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.waitForData(0, kRecord99));
  ASSERT_TRUE(qxtest::tracedRequest("/sent/first"));
  ASSERT_TRUE(run.collector().waitForLine(ConnKind::Data, qxtest::contains(",/sent/first,"), kWait));
  ASSERT_TRUE(run.collector().sendHeartBeat(0, 1));
  ASSERT_TRUE(run.collector().waitForClosed(ConnKind::Data, 0, kWait));
  const std::size_t sent = recordsProduced(run.records());
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(qxtest::tracedRequest("/kept/in/the/pool"));
  ASSERT_TRUE(run.agent().stop());
  // Every record since the connection closed, record 10 of the run's end among them.
  const std::size_t kept = recordsProduced(run.records()) - sent;
  EXPECT_GT(kept, 100u);
  const std::string trace = run.agent().traceText();
  EXPECT_NE(trace.find("Run ended: records dropped = " + std::to_string(kept)), std::string::npos) << "kept " << kept;
  EXPECT_EQ(loggedDrops(trace), static_cast<long long>(kept));
  EXPECT_EQ(run.collector().connections(ConnKind::Data).size(), 1u);
}
