// The qxproxy program as agent processes and the collector see it, over loopback.
#include "proxyServer/QXProxySocketManager.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "support/proxy_process.h"
#include "support/collector_run.h"
#include "support/test_collector.h"
#include "support/wait_bound.h"

namespace {

using qxtest::ConnKind;
using qxtest::Ms;
using qxtest::ProxyAgentConn;
using qxtest::ProxyProcess;
using qxtest::registration;
using qxtest::TestCollector;

using qxtest::kWait;

using qxtest::collectorEnv;

// A process of application `app` registered on its control connection.
std::unique_ptr<ProxyAgentConn> controlOf(const ProxyProcess& proxy, const std::string& app, long long pid) {
  auto c = std::make_unique<ProxyAgentConn>(proxy.port());
  EXPECT_TRUE(c->send(registration("qx_ctrl_msg_req:", app, pid)));
  return c;
}

TEST(ProxyServer, StartsOnAnEphemeralPortIgnoresTermAndHupAndStopsOnIntOrUsr1) {
  for (int stop : {SIGINT, SIGUSR1}) {
    ProxyProcess proxy;
    ASSERT_GT(proxy.port(), 0);
    ProxyAgentConn agent(proxy.port());
    ASSERT_TRUE(agent.send(registration("qx_ctrl_msg_req:", "A", 11)));
    proxy.signal(SIGTERM);
    proxy.signal(SIGHUP);
    EXPECT_TRUE(proxy.waitForTrace("SIGTERM received, ignoring...", kWait));
    EXPECT_TRUE(proxy.waitForTrace("SIGHUP received, ignoring...", kWait));
    ProxyAgentConn later(proxy.port());
    EXPECT_TRUE(later.connected());
    proxy.signal(stop);
    EXPECT_EQ(proxy.waitExit(kWait), 0);
    EXPECT_TRUE(agent.waitClosed(kWait));
    const std::string t = proxy.trace();
    size_t a = t.find("Received (kill -" + std::to_string(stop) + ") request to stop Proxy. Closing the connections");
    size_t b = t.find("All connections closed successfully.");
    size_t c = t.find("Exiting Proxy. GoodBye!!!");
    EXPECT_NE(a, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_NE(c, std::string::npos);
  }
}

TEST(ProxyServer, ASecondProxyOnATakenPortRetries) {
  ProxyProcess first;
  ASSERT_GT(first.port(), 0);
  ProxyProcess second("proxyPort=" + std::to_string(first.port()) + "\n", {}, false);
  EXPECT_TRUE(second.waitForTrace("Proxy Server Failed to Start '", kWait));
  EXPECT_TRUE(second.waitForTrace("Retry in 10 seconds.", kWait));
  EXPECT_EQ(second.trace().find("Proxy Started at"), std::string::npos);
}

// Connections that register nothing, or that the proxy must refuse, are closed; the proxy serves on.
TEST(ProxyServer, RefusesBadFirstLinesUnknownPeersAndEndlessLines) {
  ProxyProcess proxy;
  ASSERT_GT(proxy.port(), 0);
  auto a = controlOf(proxy, "A", 100);
  const std::string cases[] = {
      "hello proxy\n",
      registration("qx_data_msg_req:", "A", 999),                   // no process of that pid
      registration("qx_data_msg_req:", "Z", 100),                   // no such instance
      registration("auto_sensor_thread_hotspot_data_req:", "A", 5),  // no process of that pid
      "qx_ctrl_msg_req:appName=A;agentName=../up;pid=7;\n",         // agent names are one path component
      "qx_ctrl_msg_req:appName=A;agentName=a/b;pid=7;\n",
      std::string(200000, 'x'),                                     // a line without end
      std::string("\0\0\0\n", 4),
  };
  for (const std::string& bytes : cases) {
    ProxyAgentConn c(proxy.port());
    c.send(bytes);
    EXPECT_TRUE(c.waitClosed(kWait)) << bytes.substr(0, 60);
  }
  // The registered process and the proxy are unharmed.
  ProxyAgentConn data(proxy.port());
  ASSERT_TRUE(data.send(registration("qx_data_msg_req:", "A", 100) + "^some frame bytes"));
  ProxyAgentConn probe(proxy.port());
  EXPECT_TRUE(probe.send(registration("qx_ctrl_msg_req:", "B", 200)));
  EXPECT_FALSE(data.waitClosed(Ms(300)));
  EXPECT_FALSE(a->waitClosed(Ms(10)));
}

// A peer that asks and never reads gets no more files read for it and is closed once its queued
// bytes have stood still for the stall limit; the proxy serves the others meanwhile.
TEST(ProxyServer, ClosesAPeerThatDoesNotRead) {
  ProxyProcess proxy("", {{"QX_PROXY_STALL_MS", "1000"}});
  ASSERT_GT(proxy.port(), 0);
  proxy.putCacheFile("A", "big", std::string(7 << 20, 'b'));
  auto greedy = controlOf(proxy, "A", 100);
  for (int i = 0; i < 8; ++i) greedy->send("qx_control_req:action=send_file;keyword=big;\n");
  EXPECT_TRUE(proxy.waitForTrace("(Control) does not read what is sent to it. Closing the connection.", kWait));
  auto other = controlOf(proxy, "A", 101);
  other->send("qx_control_req:action=send_file;keyword=none;\n");
  EXPECT_TRUE(other->waitForText("qx_control_rep:action=Failednone - ", kWait));
}

// Asks that come while earlier files still wait in the peer's queue are answered, in order, once
// a peer that reads slowly has taken them; nothing is lost.
TEST(ProxyServer, APeerThatReadsBehindItsAsksGetsEveryFile) {
  ProxyProcess proxy;
  ASSERT_GT(proxy.port(), 0);
  const std::string big(7 << 20, 'b');
  proxy.putCacheFile("A", "big", big);
  auto reader = controlOf(proxy, "A", 100);
  std::string asks;
  for (int i = 0; i < 3; ++i) asks += "qx_control_req:action=send_file;keyword=big;\n";
  asks += "qx_control_req:action=send_file;keyword=none;\n";
  ASSERT_TRUE(reader->send(asks));
  EXPECT_TRUE(reader->waitForText("qx_control_rep:action=Failednone - ", kWait));
  const std::string& got = reader->received();
  const size_t at = got.find("qx_control_rep:action=file;keyword=big%3Bsize%3D7340032%3Blmd%3D");
  ASSERT_NE(at, std::string::npos);
  const std::string header = got.substr(at, got.find('\n', at) + 1 - at);
  const std::string expected = header + big + header + big + header + big + "qx_control_rep:action=Failednone - ";
  EXPECT_EQ(got.compare(at, expected.size(), expected), 0);
  EXPECT_FALSE(proxy.waitForTrace("does not read what is sent to it", Ms(0)));
}

// A file is sent from disk as the peer takes it; one cut short meanwhile cannot give the size its
// header promised, so the connection is closed rather than left out of step. Others are served.
TEST(ProxyServer, AFileCutShortWhileItIsSentClosesTheConnection) {
  ProxyProcess proxy;
  ASSERT_GT(proxy.port(), 0);
  proxy.putCacheFile("A", "big", std::string(7 << 20, 'b'));
  auto reader = controlOf(proxy, "A", 100);
  reader->send("qx_control_req:action=send_file;keyword=big;\n");
  const std::string header = "qx_control_rep:action=file;keyword=big%3Bsize%3D7340032%3Blmd%3D";
  ASSERT_TRUE(reader->waitForText(header, kWait));
  std::filesystem::resize_file(proxy.cacheDir() + "/A/big", 4096);
  EXPECT_TRUE(reader->waitClosed(kWait));
  const std::string& got = reader->received();
  EXPECT_LT(got.size() - got.find(header), header.size() + (7u << 20));
  EXPECT_TRUE(proxy.waitForTrace("bytes before the size in its header", kWait));
  auto other = controlOf(proxy, "A", 101);
  other->send("qx_control_req:action=send_file;keyword=none;\n");
  EXPECT_TRUE(other->waitForText("qx_control_rep:action=Failednone - ", kWait));
}

TEST(ProxyServer, ClosesAConnectionThatNeverRegisters) {
  ProxyProcess proxy;
  ASSERT_GT(proxy.port(), 0);
  ProxyAgentConn silent(proxy.port());
  ProxyAgentConn partial(proxy.port());
  partial.send("qx_ctrl_msg_req:appName=A");  // never finished
  EXPECT_TRUE(silent.waitClosed(kWait));
  EXPECT_TRUE(partial.waitClosed(kWait));
  EXPECT_TRUE(proxy.waitForTrace("No registration from", kWait));
}

struct ProxyWithCollector : ::testing::Test {
  TestCollector collector;
  std::unique_ptr<ProxyProcess> proxy;
  void SetUp() override {
    proxy = std::make_unique<ProxyProcess>("", collectorEnv(collector));
    ASSERT_GT(proxy->port(), 0);
  }
};

TEST_F(ProxyWithCollector, OneConversationPerApplicationAndCommandsReachItsProcesses) {
  auto a0 = controlOf(*proxy, "A", 100);
  ASSERT_TRUE(collector.waitForConnections(ConnKind::Control, 1, kWait));
  EXPECT_TRUE(a0->waitForText("qx_ctrl_msg_rep:result=Ok;status=NOT_RUNNING;", kWait));
  EXPECT_TRUE(a0->waitForText(";procIndex=0\n", kWait));
  auto a1 = controlOf(*proxy, "A", 101);
  EXPECT_TRUE(a1->waitForText("qx_ctrl_msg_rep:result=Ok;procIndex=1\n", kWait));
  auto b0 = controlOf(*proxy, "B", 200);
  ASSERT_TRUE(collector.waitForConnections(ConnKind::Control, 2, kWait));
  EXPECT_TRUE(b0->waitForText(";procIndex=0\n", kWait));

  ASSERT_TRUE(collector.sendControlTo("A", "qx_control_req:action=reconnect;heartBeat;dataConnState=1;AutosensorConnState=1;\n"));
  EXPECT_TRUE(a0->waitForText("\nqx_control_req:action=reconnect;heartBeat;", kWait));
  EXPECT_TRUE(a1->waitForText("\nqx_control_req:action=reconnect;heartBeat;", kWait));
  ASSERT_TRUE(collector.sendControlTo("A", "qxc_req:action=discover_loaded_classes;Id=1;\n"));
  EXPECT_TRUE(a0->waitForText("\nqxc_req:action=discover_loaded_classes;Id=1;\n", kWait));
  ASSERT_TRUE(collector.sendControlTo("A", "qx_control_req:action=start_instrumentation;status=running;\n"));
  EXPECT_TRUE(a1->waitForText("\nqx_control_req:action=start_instrumentation;status=running;\n", kWait));
  EXPECT_EQ(a1->received().find("discover_loaded_classes"), std::string::npos);
  EXPECT_EQ(b0->received().find("heartBeat"), std::string::npos);
  EXPECT_EQ(b0->received().find("start_instrumentation"), std::string::npos);

  // A late joiner gets the proxy's reply and the kept start line.
  auto a2 = controlOf(*proxy, "A", 102);
  EXPECT_TRUE(a2->waitForText("qx_ctrl_msg_rep:result=Ok;procIndex=2\nqx_control_req:action=start_instrumentation;status=running;\n", kWait));
  EXPECT_EQ(collector.connections(ConnKind::Control).size(), 2u);
}

TEST_F(ProxyWithCollector, ALongCollectorReplyKeepsTheIndexAndLineEnd) {
  const std::string pad(700, 'p');
  collector.setReply("qx_ctrl_msg_rep:result=Ok;status=NOT_RUNNING;supportedProtocols=TCP:{port};pad=" + pad + ";\n");
  auto a0 = controlOf(*proxy, "A", 100);
  EXPECT_TRUE(a0->waitForText("pad=" + pad + ";;procIndex=0\n", kWait)) << a0->received().size();
}

TEST_F(ProxyWithCollector, SideConnectionsJoinTheirProcessAndAPidReusesItsEntry) {
  auto a0 = controlOf(*proxy, "A", 100);
  ASSERT_TRUE(a0->waitForText(";procIndex=0\n", kWait));
  auto a1 = controlOf(*proxy, "A", 101);
  ASSERT_TRUE(a1->waitForText("procIndex=1\n", kWait));
  ProxyAgentConn data(proxy->port());
  data.send(registration("qx_data_msg_req:", "A", 101, "appID=0;tierID=0;qxAppServerID=0;"));
  ProxyAgentConn as(proxy->port());
  as.send(registration("auto_sensor_thread_hotspot_data_req:", "A", 101));
  ProxyAgentConn wrongIds(proxy->port());
  wrongIds.send(registration("qx_data_msg_req:", "A", 101, "appID=5;"));
  EXPECT_TRUE(wrongIds.waitClosed(kWait));
  EXPECT_FALSE(data.waitClosed(Ms(200)));
  EXPECT_FALSE(as.waitClosed(Ms(10)));

  // The data and auto-sensor connections keep entry 1 while the control one is gone.
  a1->close();
  auto again = controlOf(*proxy, "A", 101);
  EXPECT_TRUE(again->waitForText("procIndex=1\n", kWait));
  // Its control connection re-registers in place; the old one is closed.
  auto replacing = controlOf(*proxy, "A", 101);
  EXPECT_TRUE(replacing->waitForText("procIndex=1\n", kWait));
  EXPECT_TRUE(again->waitClosed(kWait));
  // Every connection of a process gone: its entry is taken by the next new pid.
  data.close();
  as.close();
  replacing->close();
  auto next = controlOf(*proxy, "A", 300);
  EXPECT_TRUE(next->waitFor([](const std::string& r) { return r.find("procIndex=") != std::string::npos; }, kWait));
  EXPECT_NE(next->received().find("procIndex=1\n"), std::string::npos) << next->received();
}

TEST_F(ProxyWithCollector, ServesCachedFilesByteExactAndRefusesOtherPaths) {
  auto a0 = controlOf(*proxy, "A", 100);
  ASSERT_TRUE(a0->waitForText(";procIndex=0\n", kWait));
  const std::string content = std::string("rule one\nrule\0two\n", 18) + "no newline";
  proxy->putCacheFile("A", "BTRuleConfig", content);
  proxy->putCacheFile("A", "prof.txt", "profile text\n");
  a0->send("qx_control_req:action=send_file;keyword=BTRuleConfig;\n");
  const std::string header = "qx_control_rep:action=file;keyword=BTRuleConfig%3Bsize%3D" + std::to_string(content.size()) + "%3Blmd%3D";
  ASSERT_TRUE(a0->waitFor([&](const std::string& r) {
    size_t at = r.find(header);
    return at != std::string::npos && r.find(";\n", at) != std::string::npos &&
           r.size() >= r.find(";\n", at) + 2 + content.size();
  }, kWait));
  std::string r = a0->received();
  size_t at = r.find(header);
  size_t body = r.find(";\n", at) + 2;
  EXPECT_EQ(r.substr(body, content.size()), content);
  long long lmd = std::atoll(r.c_str() + at + header.size());
  EXPECT_GT(lmd, 1000000000000000LL);  // microseconds

  a0->send("qx_control_req:action=send_instrumentation_profile;instrProfile=a/b/prof.txt\n");
  EXPECT_TRUE(a0->waitForText("qx_control_rep:action=instrumentation_profile;instrProfile=prof.txt;size=13;lmd=", kWait));
  EXPECT_TRUE(a0->waitForText(";\nprofile text\n", kWait));

  // A refusal names the file as it was asked for, never where the proxy keeps it.
  const std::string path = proxy->cacheDir() + "/A/";
  a0->send("qx_control_req:action=send_file;keyword=Missing;\n");
  EXPECT_TRUE(a0->waitForText("qx_control_rep:action=FailedMissing - Missing\n", kWait));
  a0->send("qx_control_req:action=send_file;keyword=../A/BTRuleConfig;\n");
  EXPECT_TRUE(a0->waitForText("qx_control_rep:action=Failed../A/BTRuleConfig - ../A/BTRuleConfig\n", kWait));
  a0->send("qx_control_req:action=send_file;keyword=../../../../etc/passwd;\n");
  EXPECT_TRUE(a0->waitForText("qx_control_rep:action=Failed../../../../etc/passwd - ../../../../etc/passwd\n", kWait));
  a0->send("qx_control_req:action=send_instrumentation_profile;instrProfile=a/b/gone.txt\n");
  EXPECT_TRUE(a0->waitForText("qx_control_rep:action=FailedInstrumentationProfile - a/b/gone.txt\n", kWait));
  EXPECT_EQ(a0->received().find(proxy->cacheDir()), std::string::npos);
  EXPECT_EQ(a0->received().find("/.cache"), std::string::npos);
  // A link inside the folder is not followed.
  ASSERT_EQ(symlink((path + "BTRuleConfig").c_str(), (path + "link").c_str()), 0);
  a0->send("qx_control_req:action=send_file;keyword=link;\n");
  EXPECT_TRUE(a0->waitForText("qx_control_rep:action=Failedlink - ", kWait));
}

// The cache folders must be the proxy user's own: a group-writable agent folder, one of another
// user, or a linked ".cache" is not served from.
TEST_F(ProxyWithCollector, ServesNoFileFromAFolderOthersOwnOrMayWrite) {
  auto a0 = controlOf(*proxy, "A", 100);
  ASSERT_TRUE(a0->waitForText(";procIndex=0\n", kWait));
  proxy->putCacheFile("A", "BTRuleConfig", "rules\n");
  const std::string cache = proxy->cacheDir();
  chmod(cache.c_str(), 0700);
  chmod((cache + "/A").c_str(), 0700);
  a0->send("qx_control_req:action=send_file;keyword=BTRuleConfig;\n");
  ASSERT_TRUE(a0->waitForText("qx_control_rep:action=file;keyword=BTRuleConfig%3Bsize%3D6", kWait));
  chmod((cache + "/A").c_str(), 0770);
  a0->send("qx_control_req:action=send_file;keyword=BTRuleConfig;\n");
  EXPECT_TRUE(a0->waitForText("qx_control_rep:action=FailedBTRuleConfig - BTRuleConfig\n", kWait));
  EXPECT_TRUE(proxy->waitForTrace("Cache folder '" + cache + "/A' is refused", kWait));
  chmod((cache + "/A").c_str(), 0700);
  if (geteuid() == 0) {
    ASSERT_EQ(chown((cache + "/A").c_str(), 65534, 65534), 0);
    a0->send("qx_control_req:action=send_instrumentation_profile;instrProfile=BTRuleConfig\n");
    EXPECT_TRUE(a0->waitForText("qx_control_rep:action=FailedInstrumentationProfile - BTRuleConfig\n", kWait));
    ASSERT_EQ(chown((cache + "/A").c_str(), 0, 0), 0);
  }
  // The same folders behind a link named ".cache".
  const std::string moved = cache + ".moved";
  ASSERT_EQ(rename(cache.c_str(), moved.c_str()), 0);
  ASSERT_EQ(symlink(moved.c_str(), cache.c_str()), 0);
  const size_t before = qxtest::countOf(a0->received(), "qx_control_rep:action=FailedBTRuleConfig - BTRuleConfig\n");
  a0->send("qx_control_req:action=send_file;keyword=BTRuleConfig;\n");
  EXPECT_TRUE(a0->waitFor([&](const std::string& r) {
    return qxtest::countOf(r, "qx_control_rep:action=FailedBTRuleConfig - BTRuleConfig\n") > before;
  }, kWait));
  EXPECT_TRUE(proxy->waitForTrace("Cache folder '", kWait));
  unlink(cache.c_str());
  rename(moved.c_str(), cache.c_str());
  if (geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root to make";
}

// A command the collector sends while a large file still goes out to a process reaches it right
// after the file's last byte.
// An agent process asks the proxy for method ids: the application's method table answers on the
// asking connection, the same id to every process of the application, a new method the next id; another
// application numbers its own methods.
TEST_F(ProxyWithCollector, AnAgentsMethodRequestIsAnsweredWithTheApplicationsIds) {
  auto a0 = controlOf(*proxy, "A", 100);
  ASSERT_TRUE(a0->waitForText(";procIndex=0\n", kWait));
  auto a1 = controlOf(*proxy, "A", 101);
  ASSERT_TRUE(a1->waitForText("procIndex=1\n", kWait));
  auto b0 = controlOf(*proxy, "B", 200);
  ASSERT_TRUE(b0->waitForText(";procIndex=0\n", kWait));

  // The table starts with the request's own method, id 1.
  ASSERT_TRUE(a0->send("qx_meta_data_req:action=send_meta_data;5_Cart.pay,7_x,5_Stock.take\n"));
  EXPECT_TRUE(a0->waitForText(
      "qx_meta_data_rep:result=5,Cart.pay,2\nqx_meta_data_rep:result=5,Stock.take,3\n", kWait))
      << a0->received();
  ASSERT_TRUE(a1->send("qx_meta_data_req:action=send_meta_data;5_Stock.take\n"));
  EXPECT_TRUE(a1->waitForText("qx_meta_data_rep:result=5,Stock.take,3\n", kWait)) << a1->received();
  ASSERT_TRUE(b0->send("qx_meta_data_req:action=send_meta_data;5_Stock.take\n"));
  EXPECT_TRUE(b0->waitForText("qx_meta_data_rep:result=5,Stock.take,2\n", kWait)) << b0->received();
  EXPECT_EQ(a0->received().find("Stock.take,2"), std::string::npos);
  EXPECT_EQ(a1->received().find("Cart.pay"), std::string::npos);
}

TEST_F(ProxyWithCollector, ACommandRelayedWhileAFileIsSentFollowsItsLastByte) {
  auto a0 = controlOf(*proxy, "A", 100);
  ASSERT_TRUE(a0->waitForText(";procIndex=0\n", kWait));
  const std::string big(7 << 20, 'b');
  proxy->putCacheFile("A", "big", big);
  a0->send("qx_control_req:action=send_file;keyword=big;\n");
  const std::string header = "qx_control_rep:action=file;keyword=big%3Bsize%3D7340032%3Blmd%3D";
  ASSERT_TRUE(a0->waitForText(header, kWait));
  const std::string command = "qx_control_req:action=reconnect;heartBeat;dataConnState=1;AutosensorConnState=1;\n";
  ASSERT_TRUE(collector.sendControlTo("A", command));
  ASSERT_TRUE(a0->waitForText(command, kWait));
  const std::string& got = a0->received();
  const size_t body = got.find(";\n", got.find(header)) + 2;
  EXPECT_EQ(got.compare(body, big.size() + 1 + command.size(), big + "\n" + command), 0);
}

TEST_F(ProxyWithCollector, RelaysReportsLogsAgentLinesAndDiscovery) {
  auto a0 = controlOf(*proxy, "A", 100);
  ASSERT_TRUE(a0->waitForText(";procIndex=0\n", kWait));
  a0->send("12/16/26 10:00:00|TR1|main|7|CONTROL_THREAD|x.cpp|1|f|Info|hello from the agent\n");
  EXPECT_TRUE(proxy->waitForTrace("<agentLogs>\n12/16/26 10:00:00|TR1|main|7|CONTROL_THREAD|x.cpp|1|f|Info|hello from the agent\n</agentLogs>", kWait));
  // A line that comes in pieces is handled once its end arrives. Each piece is followed by an ask
  // of another process answered in turn, so the pieces meet the proxy at reads of their own.
  auto a1 = controlOf(*proxy, "A", 101);
  ASSERT_TRUE(a1->waitForText(";procIndex=1\n", kWait));
  const std::string pieces[] = {"12/16/26 10:00:01|TR1|main|7|CONTROL_THREAD|x.cpp|1|f|Info|sent ",
                                std::string(1500, 'p'), " in pieces"};
  for (const std::string& piece : pieces) {
    a0->send(piece);
    const size_t seen = qxtest::countOf(a1->received(), "qx_control_rep:action=Failednone - ");
    a1->send("qx_control_req:action=send_file;keyword=none;\n");
    ASSERT_TRUE(a1->waitFor([&](const std::string& r) {
      return qxtest::countOf(r, "qx_control_rep:action=Failednone - ") > seen;
    }, kWait));
  }
  a0->send("\n");
  EXPECT_TRUE(proxy->waitForTrace("<agentLogs>\n" + pieces[0] + pieces[1] + pieces[2] + "\n</agentLogs>", kWait));

  // The discovery relay: the first line rewritten, the rest as they come, the last one without its end.
  ProxyAgentConn dis(proxy->port());
  dis.send(registration("agent_post_data_req:", "A", 100, "action=discover_loaded_classes;Id=7") +
           "class a\nclass b\nresult=Success;totalTimeTaken=12");
  ASSERT_TRUE(collector.waitForConnections(ConnKind::Discovery, 1, kWait));
  EXPECT_TRUE(collector.waitForBytes(ConnKind::Discovery, [](const std::string& b) {
    return b.find("totalTimeTaken=12") != std::string::npos;
  }, Ms(500)) == false);  // the unfinished last line waits for the end of the agent's stream
  dis.close();
  ASSERT_TRUE(collector.waitForClosed(ConnKind::Discovery, 0, kWait));
  EXPECT_EQ(collector.bytes(ConnKind::Discovery),
            "agent_post_data_req:action=discover_loaded_classes;Id=7;Tier=T;Server=S;Instance=A;\n"
            "class a\nclass b\nresult=Success;totalTimeTaken=12\n");
}

// With the collector reached over websocket the relay runs on the instance's websocket discovery connection.
TEST(ProxyServer, RelaysDiscoveryToACollectorReachedOverWebsocket) {
  TestCollector collector(qxtest::replyOffering(qxtest::CollectorTransport::Ws), 0,
                          qxtest::listenerFor(qxtest::CollectorTransport::Ws));
  const std::string port = std::to_string(collector.port());
  ProxyProcess proxy("", {{"TRV_APP_AGENT_QXCHOST", "127.0.0.1"},
                          {"TRV_APP_AGENT_QXCPORT", port},
                          {"TRV_APP_AGENT_QXC_COMM_PROTOCOL", "WS:" + port}});
  auto a0 = controlOf(proxy, "A", 100);
  ASSERT_TRUE(a0->waitForText(";procIndex=0\n", kWait));
  ProxyAgentConn dis(proxy.port());
  dis.send(registration("agent_post_data_req:", "A", 100, "action=discover_loaded_classes;Id=7") +
           "class a\nclass b\n");
  ASSERT_TRUE(collector.waitForConnections(ConnKind::Discovery, 1, kWait)) << proxy.trace();
  // What comes later goes the same way; the line that ends it closes the connection.
  ASSERT_TRUE(collector.waitForBytes(
      ConnKind::Discovery, [](const std::string& b) { return b.find("class b\n") != std::string::npos; }, kWait));
  dis.send("class c\nresult=Success;totalTimeTaken=12\n");
  ASSERT_TRUE(collector.waitForClosed(ConnKind::Discovery, 0, kWait)) << proxy.trace();
  EXPECT_EQ(collector.bytes(ConnKind::Discovery),
            "agent_post_data_req:action=discover_loaded_classes;Id=7;Tier=T;Server=S;Instance=A;\n"
            "class a\nclass b\nclass c\nresult=Success;totalTimeTaken=12\n");
  const auto ws = collector.connections(ConnKind::Discovery)[0].websocket;
  ASSERT_TRUE(ws);
  EXPECT_TRUE(ws->upgraded);
  EXPECT_EQ(proxy.trace().find("Discovery socket was not created"), std::string::npos);
}

// A is the proxy's second instance here: every slot is a full agent context, not only the first.
TEST_F(ProxyWithCollector, RelaysGarbageCollectionReportsToTheAutoSensorConnection) {
  auto b0 = controlOf(*proxy, "B", 200);
  ASSERT_TRUE(b0->waitForText(";procIndex=0\n", kWait));
  auto a0 = controlOf(*proxy, "A", 100);
  ASSERT_TRUE(a0->waitForText(";procIndex=0\n", kWait));
  ASSERT_TRUE(collector.waitForConnections(ConnKind::Control, 2, kWait));  // both replies written
  ASSERT_TRUE(collector.sendControlTo("A", "qx_control_req:action=start_instrumentation;status=running;\n"));
  ASSERT_TRUE(collector.waitForConnections(ConnKind::AutoSensor, 1, kWait));
  a0->send("auto_sensor_GCDump:xyz\nauto_sensor_GoRoutineDump:\nauto_sensor_GoRoutineDump:routines 4\n");
  EXPECT_TRUE(collector.waitForBytes(ConnKind::AutoSensor, [](const std::string& b) {
    return b.find("xyz\n\nroutines 4\n") != std::string::npos;
  }, kWait)) << collector.bytes(ConnKind::AutoSensor);
}

// A collector that stops reading one instance's auto-sensor connection holds up that connection only:
// the proxy goes on reading the flood of that instance's reports, and the other instance's reports,
// registrations and commands go through.
TEST(ProxyServer, ACollectorThatStopsReadingOneAutoSensorConnectionHoldsUpNoOtherInstance) {
  TestCollector collector;
  auto env = collectorEnv(collector);
  env["QX_PROXY_AS_SEND_LIMIT_MS"] = "600000";  // the stalled connection is not given up during the test
  auto proxy = std::make_unique<ProxyProcess>("", env);
  ASSERT_GT(proxy->port(), 0);
  auto a0 = controlOf(*proxy, "A", 100);
  ASSERT_TRUE(a0->waitForText(";procIndex=0\n", kWait));
  auto b0 = controlOf(*proxy, "B", 200);
  ASSERT_TRUE(b0->waitForText(";procIndex=0\n", kWait));
  ASSERT_TRUE(collector.waitForConnections(ConnKind::Control, 2, kWait));
  for (const char* app : {"A", "B"})
    ASSERT_TRUE(collector.sendControlTo(app, "qx_control_req:action=start_instrumentation;status=running;\n"));
  ASSERT_TRUE(collector.waitForConnections(ConnKind::AutoSensor, 2, kWait));
  collector.setStalled(ConnKind::AutoSensor, "A");

  // Far more than the network holds between the proxy and a collector that reads nothing.
  const std::string report = "auto_sensor_GCDump:" + std::string(32 << 10, 'g') + "\n";
  std::string flood;
  while (flood.size() < (24u << 20)) flood += report;
  EXPECT_EQ(a0->sendWithin(flood, kWait), flood.size());

  b0->send("auto_sensor_GCDump:from-b\n");
  EXPECT_TRUE(collector.waitForBytes(ConnKind::AutoSensor, [](const std::string& b) {
    return b.find("from-b\n") != std::string::npos;
  }, kWait));
  auto c0 = controlOf(*proxy, "C", 300);
  EXPECT_TRUE(c0->waitForText(";procIndex=0\n", kWait));
  ASSERT_TRUE(collector.sendControlTo("B", "qx_control_req:action=reconnect;heartBeat;dataConnState=1;AutosensorConnState=1;\n"));
  EXPECT_TRUE(b0->waitForText("qx_control_req:action=reconnect;heartBeat;", kWait));
  collector.setStalled(ConnKind::Unknown);
}

}  // namespace

namespace {

enum class LocalPeer { Registered, Closed, Unanswered, NoConnect, Failed };

// A child process running as `uid`/`gid`, with `extraGroup` its only supplementary group (-1 none;
// all unchanged when `uid` is ours), connects to the proxy's local socket and registers a control
// connection of `app` under its own pid plus `pidOffset`.
LocalPeer registerOverLocalSocket(const std::string& path, uid_t uid, gid_t gid, gid_t extraGroup,
                                  const std::string& app, int pidOffset) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  // The child only makes system calls and formats into fixed buffers: the test process has threads.
  const std::string sample = registration("qx_ctrl_msg_req:", app, 0);
  const size_t pidAt = sample.find("pid=0;") + 4;
  const std::string head = sample.substr(0, pidAt), tail = sample.substr(pidAt + 1);
  pid_t child = fork();
  if (child == 0) {
    const int groups = extraGroup == static_cast<gid_t>(-1) ? 0 : 1;
    if (uid != getuid() && (setgroups(groups, &extraGroup) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(3);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) _exit(3);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) _exit(4);
    char line[512];
    int len = std::snprintf(line, sizeof line, "%s%d%s", head.c_str(), static_cast<int>(getpid()) + pidOffset, tail.c_str());
    // A peer the proxy refuses may be closed before it writes.
    if (len <= 0 || send(fd, line, static_cast<size_t>(len), MSG_NOSIGNAL) != len) _exit(1);
    char got[4096];
    size_t used = 0;
    for (int idle = 0; idle < 200 && used < sizeof got - 1;) {  // 20 s without a byte
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) == 0) {
        ++idle;
        continue;
      }
      ssize_t n = read(fd, got + used, sizeof got - 1 - used);
      if (n <= 0) _exit(1);
      used += static_cast<size_t>(n);
      got[used] = 0;
      if (std::strstr(got, "procIndex=")) _exit(0);
    }
    _exit(2);
  }
  if (child < 0) return LocalPeer::Failed;
  int status = 0;
  for (auto until = std::chrono::steady_clock::now() + kWait; waitpid(child, &status, WNOHANG) == 0;) {
    if (std::chrono::steady_clock::now() > until) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return LocalPeer::Failed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!WIFEXITED(status)) return LocalPeer::Failed;
  switch (WEXITSTATUS(status)) {
    case 0: return LocalPeer::Registered;
    case 1: return LocalPeer::Closed;
    case 2: return LocalPeer::Unanswered;
    case 4: return LocalPeer::NoConnect;
    default: return LocalPeer::Failed;
  }
}

// Over the local socket the proxy lets in its own user and the named group's members, each registering
// its own pid. Another user cannot reach the socket; one that reaches it through a supplementary group,
// or a peer registering a pid not its own, is closed. Becoming another user needs root.
TEST(ProxyServer, TheLocalSocketLetsInItsUserAndTheNamedGroupOnly) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  const struct group* users = getgrnam("users");
  if (!users) GTEST_SKIP() << "no group 'users' here";
  const gid_t usersGid = users->gr_gid;
  char dirTemplate[] = "/tmp/qxproxy-local-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::string top = dirTemplate;
  chmod(top.c_str(), 0755);  // the other users reach the proxy's own directory below it
  const std::string path = top + "/run/proxy.sock";
  TestCollector collector;
  {
    ProxyProcess proxy("proxyUnixDomainPath=" + path + "\nproxyUnixGroup=users\n", collectorEnv(collector), false);
    ASSERT_TRUE(proxy.waitForTrace("Proxy Started at '" + path + "'", kWait)) << proxy.trace();
    const uid_t nobody = 65534;
    const gid_t none = static_cast<gid_t>(-1);
    EXPECT_EQ(registerOverLocalSocket(path, getuid(), getgid(), none, "A", 0), LocalPeer::Registered);
    EXPECT_EQ(registerOverLocalSocket(path, nobody, usersGid, none, "B", 0), LocalPeer::Registered);
    EXPECT_EQ(registerOverLocalSocket(path, nobody, nobody, none, "C", 0), LocalPeer::NoConnect);
    EXPECT_EQ(registerOverLocalSocket(path, nobody, nobody, usersGid, "D", 0), LocalPeer::Closed);
    EXPECT_EQ(registerOverLocalSocket(path, getuid(), getgid(), none, "E", 1), LocalPeer::Closed);
  }
  std::filesystem::remove_all(top);
}

}  // namespace
