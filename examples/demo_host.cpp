// A small host: starts the agent core against a collector on loopback (the
// suite's test collector, embedded here), runs a traced workload through the
// exported API between a start and a stop of instrumentation, and prints what
// the collector received.
#include <qxcore.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/file_service.h"
#include "support/test_collector.h"

using namespace std::chrono_literals;
using qxtest::ConnKind;
using qxtest::TestCollector;

namespace {

std::string makeHome() {
  char tmpl[] = "/tmp/qxdemo-XXXXXX";
  if (!mkdtemp(tmpl)) return {};
  std::string home = tmpl;
  std::string agent = home + "/cppAgent";
  mkdir(agent.c_str(), 0755);
  if (FILE* fp = std::fopen((agent + "/version").c_str(), "w")) {
    std::fputs("# qxcore demo\n4.1.0 BUILD 22\n", fp);
    std::fclose(fp);
  }
  return home;
}

// The collector is named by the environment: host, port and the raw-TCP transport.
void pointAgentAt(const TestCollector& qxc) {
  const std::string port = std::to_string(qxc.port());
  setenv("TRV_APP_AGENT_QXCHOST", "127.0.0.1", 1);
  setenv("TRV_APP_AGENT_QXCPORT", port.c_str(), 1);
  setenv("TRV_APP_AGENT_QXC_COMM_PROTOCOL", ("TCP:" + port).c_str(), 1);
}

// One request of the shop: a method, a database query and a call to the payment service.
void serveRequest(const char* url, int item) {
  qxBTHandle bt = qx_bt_begin(url, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (!bt) return;
  qx_method_entry(bt, "Shop.handle");
  qx_method_entry(bt, "Cart.load");
  qx_ip_db_callout_begin("Cart.query", bt, "select * from cart where id = ?", std::to_string(item).c_str());
  std::this_thread::sleep_for(2ms);
  qx_ip_db_callout_end("Cart.query", "cartdb", bt, nullptr);
  qx_method_exit(bt, "Cart.load", nullptr);
  if (item % 2 == 0) {
    qx_ip_http_callout_begin("Payment.charge", bt, "http://payments.local/charge");
    std::this_thread::sleep_for(3ms);
    qx_ip_http_callout_end("Payment.charge", "payments.local", bt, nullptr);
  }
  qx_method_exit(bt, "Shop.handle", nullptr);
  qx_bt_end(bt, 200, 0, nullptr);
}

void runWorkload() {
  const char* urls[] = {"/shop/cart", "/shop/checkout", "/shop/items"};
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w)
    workers.emplace_back([&urls, w] {
      for (int i = 0; i < 4; ++i) serveRequest(urls[(w + i) % 3], w * 10 + i);
    });
  for (std::thread& t : workers) t.join();
}

// The collector's instrumentation profile and entry-point file, delivered with the start.
constexpr const char* kProfile =
    "# module|class|method|callout kind|entry-point bits\n"
    "shop|Shop|handle|0|1\n"
    "shop|Cart|load(int id) Cart|0|0\n";
constexpr const char* kEntryPoints =
    "shop|Cart.query|SQL_CALLOUT|\n"
    "shop|Payment.charge|HTTP_CALLOUT|\n"
    "shop|Shop.audit|CUSTOM_CALLOUT:Audit|\n";

std::string cut(const std::string& line, std::size_t width = 110) {
  return line.size() <= width ? line : line.substr(0, width) + "...";
}

void printControl(const TestCollector& qxc) {
  std::printf("\ncontrol connection (agent to collector):\n");
  for (const std::string& line : qxc.lines(ConnKind::Control)) std::printf("    %s\n", cut(line).c_str());
}

void printData(const TestCollector& qxc) {
  std::vector<std::string> lines = qxc.lines(ConnKind::Data);
  std::map<int, int> counts;
  int heartBeats = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {  // the first line is the data-connection request
    const std::string& l = lines[i];
    if (l.empty()) {
      ++heartBeats;
      continue;
    }
    counts[std::atoi(l.substr(0, l.find(',')).c_str())]++;
  }
  std::printf("\ndata connection: %zu bytes\n", qxc.bytes(ConnKind::Data).size());
  if (!lines.empty()) std::printf("    request line: %s\n", cut(lines[0]).c_str());
  std::printf("    records by record number:\n");
  for (const auto& [number, count] : counts) std::printf("        %3d: %d\n", number, count);
  std::printf("        empty lines (after the request line, before record 99, heart-beats): %d\n", heartBeats);
  std::printf("    method ids (record 5):\n");
  for (std::size_t i = 1; i < lines.size(); ++i)
    if (lines[i].rfind("5,", 0) == 0) std::printf("        %s\n", cut(lines[i]).c_str());
  std::printf("    first records:\n");
  int shown = 0;
  for (std::size_t i = 1; i < lines.size() && shown < 12; ++i) {
    if (lines[i].empty()) continue;
    std::printf("        %s\n", cut(lines[i]).c_str());
    ++shown;
  }
}

}  // namespace

int main() {
  std::string home = makeHome();
  if (home.empty()) return 1;
  TestCollector qxc;
  qxtest::FileService files(qxc);
  files.serveProfile("shop.profile", kProfile);
  files.serveFile("QXEntryPointsFile", kEntryPoints, 1700000000);
  setenv("QXHOME", home.c_str(), 1);
  setenv("TRV_APP_AGENT_LOGGINGLEVEL", "INFO", 1);
  pointAgentAt(qxc);
  std::printf("agent home: %s\ncollector: 127.0.0.1:%d (raw TCP)\n", home.c_str(), qxc.port());
  std::printf("starting the agent core (qx_init2 blocks its caller for 30 seconds)...\n");
  std::fflush(stdout);
  qx_init2("cppAgent", "demo", "v1.0.0", "demoHost");

  if (!qxc.waitForConnections(ConnKind::Control, 1, 10s)) {
    std::printf("the agent did not register with the collector\n");
    return 1;
  }
  std::printf("agent registered; starting instrumentation\n");
  qxc.sendStart("status=running;bciInstrSessionPct=100;" + files.profileFields({"shop.profile"}) +
                "QXEntryPointsFile=" + files.valueFor("QXEntryPointsFile", "entrypoints.txt") + ";");
  qxc.waitForLines(ConnKind::Control, qxtest::startsWith("qx_control_rep:action=start_instrumentation"), 1, 5s);
  qxc.waitForLines(ConnKind::Data, qxtest::startsWith("99,"), 1, 5s);

  std::printf("running the traced workload\n");
  runWorkload();

  std::printf("stopping instrumentation\n");
  qxc.sendStop("status=stopping;");
  qxc.waitForLines(ConnKind::Control, qxtest::startsWith("qx_control_rep:action=stop_instrumentation"), 1, 5s);
  qxc.waitForClosed(ConnKind::Data, 0, 5s);

  printControl(qxc);
  printData(qxc);

  agent_shutdown();
  qx_free();
  std::printf("\nagent shut down\n");
  return 0;
}
