// Exceptions end to end: a start command with the exception monitor file from a collector on
// loopback; exceptions on three threads reach the data connection as records 32 to 36 before the
// record 38 that uses their ids, and the auto-sensor connection as 63 rows.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QXAutoSensorUsingStackTrace.h"
#include "qx_agent.h"
#include "qxcore.h"
#include "support/auto_sensor.h"
#include "support/collector_run.h"
#include "support/file_service.h"
#include "support/wait_bound.h"

using namespace std::chrono_literals;

namespace {

using qxtest::fieldsOf;

// Exceptions of one request: `count` of class "Mon" (monitored) and as many of "Plain".
void requestWithExceptions(int thread, int count) {
  qxBTHandle h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  qx_method_entry(h, "Cart.checkout");
  for (int i = 0; i < count; ++i) {
    const std::string msg = "failed " + std::to_string(thread) + "," + std::to_string(i % 3);
    getstacktracearray(h, "at Cart.checkout\nat Shop.run", "Cart.java", "Mon", "Cart", msg.c_str(), "checkout", 7,
                       "cause");
    getstacktracearray(h, "at Cart.checkout", "Cart.java", "Plain", "Cart", "plain", "checkout", 8, nullptr);
  }
  qx_method_exit(h, "Cart.checkout", nullptr);
  qx_bt_end(h, 200, 0, nullptr);
}

}  // namespace

TEST(ExceptionEndToEnd, ThreeThreadsReachTheDataAndAutoSensorConnections) {
  qxASTickMs = 20;
  qxtest::CollectorRun run;
  qxtest::TestCollector& qxc = run.collector();
  qxtest::FileService files(qxc);
  files.serveFile("qxExceptionMonFile", "Monitored|Mon|\n", 1);
  ASSERT_TRUE(run.start(std::string(qxtest::kCaptureAll) + "ASSampleInterval=1;ASReportInterval=50;" +
                        "qxExceptionMonFile=" + files.valueFor("qxExceptionMonFile")));
  ASSERT_TRUE(qxc.waitForConnections(qxtest::ConnKind::AutoSensor, 1, qxtest::kWait));
  ASSERT_TRUE(run.waitForData(0, qxtest::kRecord99));

  constexpr int kPerThread = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) threads.emplace_back(requestWithExceptions, t, kPerThread);
  for (std::thread& th : threads) th.join();

  auto monitoredCount = [&qxc] {
    long long sum = 0;
    for (const std::string& line : qxtest::recordLines(qxc, 63))
      if (line.find(">Monitored|") != std::string::npos) {
        const std::string body = line.substr(line.rfind('|') + 1);
        sum = std::stoll(body);  // the cumulative count of the latest row
      }
    return sum;
  };
  EXPECT_TRUE(qxc.waitUntil([&] { return monitoredCount() >= 3 * kPerThread; }, qxtest::kWait));
  EXPECT_EQ(monitoredCount(), 3 * kPerThread);
  EXPECT_TRUE(qxc.waitUntil(
      [&] {
        int n = 0;
        std::string bytes = run.dataBytes(0);
        for (size_t at = 0; (at = bytes.find("\n38,", at)) != std::string::npos; ++at) ++n;
        return n >= 2 * 3 * kPerThread;
      },
      qxtest::kWait));
  ASSERT_TRUE(run.stop());

  // Each id of a kind is announced once, before any record 38 that carries it.
  const std::map<int, int> fieldOfKind = {{32, 7}, {33, 8}, {34, 9}, {35, 11}, {36, 12}};
  std::map<int, std::set<int>> announced;
  int exceptions = 0;
  std::string bytes = run.dataBytes(0);
  for (size_t start = 0, nl; (nl = bytes.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = bytes.substr(start, nl - start);
    const std::vector<std::string> f = fieldsOf(line);
    if (f.size() < 2) continue;
    const int record = std::atoi(f[0].c_str());
    if (fieldOfKind.count(record)) {
      EXPECT_TRUE(announced[record].insert(std::stoi(f[1])).second) << line;
    } else if (record == 38) {
      ASSERT_EQ(f.size(), 14u) << line;
      ++exceptions;
      for (const auto& [kind, field] : fieldOfKind) {
        const int id = std::stoi(f[static_cast<size_t>(field)]);
        if (id != -1) EXPECT_TRUE(announced[kind].count(id)) << kind << ": " << line;
      }
    }
  }
  EXPECT_EQ(exceptions, 2 * 3 * kPerThread);
  EXPECT_EQ(announced[32].size(), 2u);
  EXPECT_EQ(announced[35].size(), 3u * 3 + 1);  // nine messages with a comma, and "plain"
}
