// The instance's shared pool under host threads: new resource URLs and SQL
// statements are filed while other host threads hold so many transactions open
// that the state pool grows, which makes locks in the shared pool. Meant to run
// under ThreadSanitizer as well.
#include "QXInstance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QXEnableResourceUrl.h"
#include "QXSQLProcessor.h"
#include "qxcore.h"
#include "support/agent_home.h"
#include "support/collector_run.h"
#include "support/file_service.h"
#include "support/wait_bound.h"

namespace {

constexpr int kAdders = 8;
constexpr int kHolders = 8;
constexpr int kTextsPerAdder = 60;
constexpr int kHeldPerHolder = 150;  // 1,200 held at the end: the pool grows by a block of 64 some 18 times

std::string urlOf(int thread, int i) { return "/res/" + std::to_string(thread) + "/" + std::to_string(i); }
std::string statementOf(int thread, int i) {
  return "select c" + std::to_string(i) + " from t" + std::to_string(thread);
}

// The start that makes the race's methods callouts, with the fields given.
bool startWithCallouts(qxtest::CollectorRun& run, qxtest::FileService& files, const std::string& fields = "",
                       long long lmd = 1) {
  files.serveFile("QXEntryPointsFile", "m|Race.query|SQL_CALLOUT|1\nm|Race.call|HTTP_CALLOUT|1\n", lmd);
  return run.start(std::string(qxtest::kCaptureAll) + fields +
                   "QXEntryPointsFile=" + files.valueFor("QXEntryPointsFile", "entry.txt") + ";");
}

// Two requests per text: the second finds what the first filed.
void addTexts(int thread) {
  for (int pass = 0; pass < 2; ++pass)
    for (int i = 0; i < kTextsPerAdder; ++i) {
      qxBTHandle h = qx_bt_begin("/race/add", nullptr, nullptr, nullptr, nullptr, nullptr);
      if (!h) continue;
      qx_ip_db_callout_begin("Race.query", h, statementOf(thread, i).c_str(), nullptr);
      qx_ip_db_callout_end("Race.query", "racedb", h, nullptr);
      qx_ip_http_callout_begin("Race.call", h, "http://race.example/");
      qx_ip_http_callout_end("Race.call", urlOf(thread, i).c_str(), h, nullptr);
      qx_bt_end(h, 200, 0, nullptr);
    }
}

// More and more transactions held open: the state pool grows while the first texts are filed.
void holdTransactions() {
  std::vector<qxBTHandle> held;
  for (int i = 0; i < kHeldPerHolder; ++i)
    if (qxBTHandle h = qx_bt_begin("/race/hold", nullptr, nullptr, nullptr, nullptr, nullptr)) held.push_back(h);
  for (qxBTHandle h : held) qx_bt_end(h, 200, 0, nullptr);
}

// Runs the threads, started together, and waits for all of them within the suite's bound. A thread caught looping
// in a corrupted map never returns: the process then ends here, as a failure, instead of hanging.
void runBounded(std::vector<std::function<void()>> bodies) {
  std::mutex m;
  std::condition_variable cv;
  int finished = 0;
  std::vector<std::thread> threads;
  std::latch started(static_cast<std::ptrdiff_t>(bodies.size()));
  for (auto& body : bodies)
    threads.emplace_back([&, body] {
      started.arrive_and_wait();
      body();
      std::lock_guard<std::mutex> g(m);
      ++finished;
      cv.notify_all();
    });
  std::unique_lock<std::mutex> g(m);
  const bool done = cv.wait_for(g, qxtest::kWait, [&] { return finished == static_cast<int>(bodies.size()); });
  g.unlock();
  if (!done) {
    std::fprintf(stderr, "host threads still running after %lld ms: a thread hangs in the agent\n",
                 static_cast<long long>(qxtest::kWait.count()));
    std::fflush(stderr);
    std::_Exit(1);
  }
  for (std::thread& t : threads) t.join();
}

// The text of every record `prefix` ("26," ...) line, by its id field (`idField`) and text field.
std::multimap<std::string, std::string> idsByText(const std::string& bytes, const std::string& prefix, int idField) {
  std::multimap<std::string, std::string> out;
  for (const std::string& line : qxtest::splitLines(bytes)) {
    if (line.rfind(prefix, 0) != 0) continue;
    std::vector<std::string> f;
    std::size_t start = 0;
    for (int n = 0; n <= idField; ++n) {
      std::size_t comma = line.find(',', start);
      f.push_back(line.substr(start, comma - start));
      start = comma + 1;
    }
    out.emplace(line.substr(start), f[idField]);
  }
  return out;
}

// Every expected text came once, and no two texts share an id.
void expectOneIdEach(const std::multimap<std::string, std::string>& got, const std::vector<std::string>& expected) {
  std::set<std::string> ids;
  for (const auto& [text, id] : got) EXPECT_TRUE(ids.insert(id).second) << "id " << id << " given twice";
  for (const std::string& text : expected) EXPECT_EQ(got.count(text), 1u) << text;
}

// The instance keeps its resource URLs for its life: a test releases them before the instance goes.
struct ForgetResourceUrls {
  ~ForgetResourceUrls() { qxForgetResourceUrls(); }
};

}  // namespace

TEST(SharedPool, UrlsAndStatementsKeepOneIdEachWhileTheStatePoolGrows) {
  qxtest::CollectorRun run;
  ForgetResourceUrls forget;
  qxtest::FileService files(run.collector());
  ASSERT_TRUE(startWithCallouts(run, files, "enableIPResourceURL=1;maxIPCount=2000;"));
  ASSERT_TRUE(run.waitForData(0, qxtest::kRecord99));
  const long long droppedBefore = QXProxyInstance->QXSys.discardCount.load();

  std::vector<std::function<void()>> bodies;
  for (int t = 0; t < kAdders; ++t) bodies.emplace_back([t] { addTexts(t); });
  for (int t = 0; t < kHolders; ++t) bodies.emplace_back(holdTransactions);
  runBounded(std::move(bodies));

  ASSERT_TRUE(run.stop());
  ASSERT_TRUE(run.waitForData(0, "\n10,"));
  ASSERT_EQ(QXProxyInstance->QXSys.discardCount.load(), droppedBefore) << "records were dropped: counts not exact";
  const std::string bytes = run.dataBytes(0);
  std::vector<std::string> urls, statements;
  for (int t = 0; t < kAdders; ++t)
    for (int i = 0; i < kTextsPerAdder; ++i) {
      urls.push_back(urlOf(t, i));
      statements.push_back(statementOf(t, i));
    }
  {
    SCOPED_TRACE("record 26");
    const auto got = idsByText(bytes, "26,", 1);
    EXPECT_EQ(got.size(), urls.size());
    expectOneIdEach(got, urls);
  }
  {
    SCOPED_TRACE("record 22");
    auto got = idsByText(bytes, "22,", 2);
    EXPECT_EQ(got.size(), statements.size() + 5);  // and the five built-in rows
    expectOneIdEach(got, statements);
  }
}

// The statement table is one for the instance's life: a start empties it, and its statements get
// their ids and records anew.
TEST(SharedPool, EachStartEmptiesTheOneStatementTable) {
  qxtest::CollectorRun run;
  qxtest::FileService files(run.collector());
  apr_hash_t* table = nullptr;
  for (std::size_t conn = 0; conn < 2; ++conn) {
    SCOPED_TRACE(conn);
    ASSERT_TRUE(startWithCallouts(run, files, "", static_cast<long long>(conn) + 1));
    ASSERT_TRUE(run.waitForData(conn, qxtest::kRecord99));
    apr_hash_t* now = QXProxyInstance->QXSQLProcessor.preparedQueryIDLookup;
    ASSERT_NE(now, nullptr);
    if (table) EXPECT_EQ(now, table);
    table = now;
    addTexts(0);
    EXPECT_TRUE(run.waitForData(conn, "\n22,0,5,XA TRANSACTION ROLLBACK\n22,"));
    EXPECT_TRUE(run.waitForData(conn, ",6," + statementOf(0, 0) + "\n"));
    ASSERT_TRUE(run.stop());
    ASSERT_TRUE(run.waitForData(conn, "\n10,"));
  }
}
