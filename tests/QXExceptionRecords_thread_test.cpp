// Exception capture on many threads while the control thread changes the filter list and the
// monitor file and a start empties the id maps.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QXExceptionCaptureSettings.h"
#include "QXExceptionMonitor.h"
#include "QXExceptionRecords.h"
#include "QXInstance.h"
#include "QXMethodManager.h"
#include "qx_agent.h"
#include "qxcore.h"
#include "support/collector_run.h"
#include "support/data_records.h"
#include "support/tracing_fixture.h"
#include "support/wait_bound.h"

using namespace qxtest;

TEST(ExceptionCaptureThreads, EightThreadsReportWhileTheListsAndMapsChange) {
  TracingAgent tracing;
  DataRecordCapture capture;
  QXProxyInstance_t* app = qxCurrentInstance();
  setdefaultValuesForException();
  QXExceptionMonitorInit();
  getMethodHashMapLock();
  updateMethodHashMap("B.m", 0, 0, getCurrentMethodTable(), 0);
  releaseMethodHashMapLock();
  parseExceptionMonFile("Mon|E0|\n");

  constexpr int kThreads = 8;
  // A thread reports at most this many times a round, then waits for the next: the records
  // stay bounded however slow the control side is, and every round still finds reports.
  constexpr int kPerRound = 5000;
  std::atomic<int> reported{0};
  std::atomic<int> currentRound{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &reported, &currentRound, &stop, app] {
      tlqxApplication = app;
      qxBTHandle h = qx_bt_begin("/t", nullptr, nullptr, nullptr, nullptr, nullptr);
      if (!h) return;
      int round = -1, inRound = 0;
      for (int i = 0; !stop.load() || i < 200; ++i) {
        if (currentRound.load() != round) {
          round = currentRound.load();
          inRound = 0;
        }
        if (inRound == kPerRound && !stop.load()) {
          std::this_thread::yield();
          --i;
          continue;
        }
        const std::string cls = "E" + std::to_string(i % 4);
        const std::string msg = "message " + std::to_string((i * 7 + t) % 50);
        getstacktracearray(h, "trace,\nline", "f", cls.c_str(), "B", msg.c_str(), "m", i, nullptr);
        reported.fetch_add(1);
        ++inRound;
      }
      qx_bt_end(h, 200, 0, nullptr);
    });
  // The control thread's changes, each while the threads are reporting.
  for (int round = 0; round < 30; ++round) {
    currentRound = round;
    const int before = reported.load();
    ASSERT_TRUE(waitFor([&] { return reported.load() > before + kThreads; }, qxtest::kWait));
    parseExceptionFilteringList(("E" + std::to_string(round % 4)).c_str(), "qxExceptionFilterList", 110);
    app->isRunTime = round % 2;
    parseExceptionMonFile(round % 3 ? "Mon|E1|\nOther|E2|" : "Mon|E0|");
    if (round % 5 == 4) {
      setdefaultValuesForException();
      exceptionMapInit();
    }
    std::vector<char> buf(65536);
    int len = 0;
    generateAndDumpExceptionMonitoringRecord(buf.data(), &len);
  }
  stop = true;
  for (std::thread& th : threads) th.join();
  app->isRunTime = 0;
  EXPECT_GE(reported.load(), kThreads * 200);
  // Every record 38 carries a class id announced before it, and ends its line.
  std::set<int> announced;
  int checked = 0;
  for (const std::string& r : capture.records()) {
    const int id = std::atoi(r.c_str());
    if (id == 32) announced.insert(std::atoi(r.c_str() + 3));
    if (id != 38) continue;
    std::vector<std::string> fields;
    for (size_t at = 0, comma; fields.size() < 8 && (comma = r.find(',', at)) != std::string::npos; at = comma + 1)
      fields.push_back(r.substr(at, comma - at));
    ASSERT_EQ(fields.size(), 8u) << r;
    EXPECT_TRUE(announced.count(std::stoi(fields[7]))) << r;
    EXPECT_EQ(r.find('\n'), r.size() - 1) << r;
    ++checked;
  }
  EXPECT_GT(checked, 0);
  EXPECT_LE(qxExceptionTextCount(QXExceptionText::Message), 50);
  setdefaultValuesForException();
}
