// Traced requests through the exported API, judged by what the suite's
// collector receives on the data connection: the method ids and their record
// 5 announcements.
#include "flowpath/QXFlowpathGenerator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "QXDataDispatcher.h"
#include "qxcore.h"
#include "support/agent_home.h"
#include "support/collector_run.h"
#include "support/file_service.h"
#include "support/wait_bound.h"

namespace {

using qxtest::CollectorRun;
using qxtest::FileService;

using qxtest::fieldsOf;

struct Announced {
  std::string name;
  int id;
};

// Every record 5 of the bytes, in order.
std::vector<Announced> methodRecords(const std::string& bytes) {
  std::vector<Announced> out;
  for (const std::string& line : qxtest::splitLines(bytes))
    if (line.rfind("5,", 0) == 0) {
      std::size_t comma = line.rfind(',');
      out.push_back({line.substr(2, comma - 2), std::stoi(line.substr(comma + 1))});
    }
  return out;
}

// Starts with the entry-point file `entries` (at modification time `lmd`) and waits for the data connection.
bool startWithEntries(CollectorRun& run, FileService& files, const std::string& entries, std::size_t conn = 0,
                      long long lmd = 1) {
  files.serveFile("QXEntryPointsFile", entries, lmd);
  return run.start(std::string(qxtest::kCaptureAll) +
                   "QXEntryPointsFile=" + files.valueFor("QXEntryPointsFile", "entry.txt") + ";") &&
         run.waitForData(conn, qxtest::kRecord99);
}

// The data-connection retry wait of the test, given back at its end.
struct RetryWait {
  int before = qxDataRetryWaitMs.load();
  explicit RetryWait(int ms) { qxDataRetryWaitMs = ms; }
  ~RetryWait() { qxDataRetryWaitMs = before; }
};

// On data connection `conn`: the first record 4 begins with the entry of the request's pseudo method, and
// that method's record 5, with the same id, comes before it.
void expectPseudoMethodAnnouncedBeforeUse(const CollectorRun& run, std::size_t conn) {
  SCOPED_TRACE("data connection " + std::to_string(conn));
  const std::string bytes = run.dataBytes(conn);
  std::size_t at = bytes.find("\n4,");
  ASSERT_NE(at, std::string::npos) << bytes;
  const std::string record4 = bytes.substr(at + 1, bytes.find('\n', at + 1) - at - 1);
  const std::string blob = fieldsOf(record4).back();
  const std::string id = blob.substr(0, blob.find(':'));
  const std::size_t announced = bytes.find("\n5,Profiler.Torvelan.BeginRequest," + id + "\n");
  EXPECT_LT(announced, at) << bytes;
}

}  // namespace

// A custom callout's backend, met at the callout's end, takes the next id like any other name: the ids of a
// control session follow one another, none skipped and none given twice.
TEST(MethodIdsAtTheCollector, ACustomCalloutBackendTakesTheNextIdLikeAnyName) {
  CollectorRun run;
  FileService files(run.collector());
  // A method marked HTTP callout first and custom callout then: a custom kind with the callout bit.
  ASSERT_TRUE(startWithEntries(run, files, "m|T.pay|HTTP_CALLOUT|1\nm|T.pay|CUSTOM_CALLOUT|1\n"));
  qxBTHandle h = qx_bt_begin("/pay", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  qx_ip_http_callout_begin("T.pay", h, "http://payhost/charge");
  qx_ip_http_callout_end("T.pay", "payhost", h, nullptr);
  qx_method_entry(h, "T.after");
  qx_method_exit(h, "T.after", nullptr);
  ASSERT_EQ(qx_bt_end(h, 200, 0, nullptr), 0);
  ASSERT_TRUE(run.waitForData(0, "\n4,"));

  std::vector<Announced> announced = methodRecords(run.dataBytes(0));
  // A method the start's files numbered while the data connection opened may be announced twice, by the
  // opening and through the pool: each name and id counts once.
  std::map<std::string, std::set<int>> idsOf;
  for (const Announced& a : announced) idsOf[a.name].insert(a.id);
  ASSERT_EQ(idsOf.count("CUSTOM_payhost"), 1u) << run.dataBytes(0);
  ASSERT_EQ(idsOf.count("T.after"), 1u) << run.dataBytes(0);
  std::vector<int> ids;
  for (const auto& [name, named] : idsOf) {
    EXPECT_EQ(named.size(), 1u) << name << " has several ids";
    ids.insert(ids.end(), named.begin(), named.end());
  }
  EXPECT_EQ(*idsOf["T.after"].begin(), *idsOf["CUSTOM_payhost"].begin() + 1);
  std::sort(ids.begin(), ids.end());
  std::vector<int> expected(ids.size());
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(ids, expected) << run.dataBytes(0);
}

// Every record 4 begins with the request's pseudo method; each data connection carries its record 5
// before the first record that uses it: the first connection of a run, one made again within the run,
// and the connection of the next start, whose table gives the pseudo method a new id.
TEST(MethodIdsAtTheCollector, EachDataConnectionAnnouncesThePseudoMethodBeforeItsFirstUse) {
  RetryWait retry(3600000);  // no reconnect until the test lets it happen
  CollectorRun run;
  qxtest::TestCollector& qxc = run.collector();
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.waitForData(0, qxtest::kRecord99));
  ASSERT_TRUE(qxtest::tracedRequest());
  ASSERT_TRUE(run.waitForData(0, "\n4,"));
  expectPseudoMethodAnnouncedBeforeUse(run, 0);

  // The collector declares the data connection down: the agent closes it. A request traced meanwhile
  // waits in the pool and goes out on the next connection, behind that connection's opening records.
  ASSERT_TRUE(qxc.sendHeartBeat(0, 1));
  ASSERT_TRUE(qxc.waitForClosed(qxtest::ConnKind::Data, 0, qxtest::kWait));
  ASSERT_TRUE(qxtest::tracedRequest());
  qxDataRetryWaitMs = 0;
  ASSERT_TRUE(run.waitForData(1, "\n4,"));
  expectPseudoMethodAnnouncedBeforeUse(run, 1);

  ASSERT_TRUE(run.stop());
  ASSERT_TRUE(run.waitForData(1, "\n10,"));
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.waitForData(2, qxtest::kRecord99));
  ASSERT_TRUE(qxtest::tracedRequest());
  ASSERT_TRUE(run.waitForData(2, "\n4,"));
  expectPseudoMethodAnnouncedBeforeUse(run, 2);
}

// A transaction started by its incoming id and URL alone hands back its handle as text: the host ends it
// by that handle and its records reach the collector. Without a test run no transaction starts ("0"), and a
// buffer too short for a handle starts none.
TEST(FlowpathStartTemp, TheHandleTextEndsTheTransactionAtTheCollector) {
  char text[QX_HANDLE_TEXT_SIZE] = "x";
  CollectorRun run;
  startFPTemp(nullptr, "/shop/temp", text, sizeof text);
  EXPECT_STREQ(text, "0");
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.waitForData(0, qxtest::kRecord99));
  char shortText[QX_HANDLE_TEXT_SIZE - 1] = "x";
  startFPTemp(nullptr, "/shop/short", shortText, sizeof shortText);
  EXPECT_STREQ(shortText, "");

  startFPTemp(nullptr, "/shop/temp", text, sizeof text);
  char* end = nullptr;
  const long long handle = std::strtoll(text, &end, 10);
  ASSERT_EQ(*end, '\0') << text;
  ASSERT_NE(handle, 0);
  auto h = reinterpret_cast<qxBTHandle>(static_cast<intptr_t>(handle));
  qx_method_entry(h, "Temp.m");
  qx_method_exit(h, "Temp.m", nullptr);
  EXPECT_EQ(qx_bt_end(h, 200, 0, nullptr), 0);
  ASSERT_TRUE(run.waitForData(0, "\n4,"));
  ASSERT_TRUE(run.stop());
  const std::string bytes = run.dataBytes(0);
  EXPECT_NE(bytes.find(",/shop/temp,"), std::string::npos) << bytes;
  EXPECT_EQ(bytes.find("/shop/short"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find(",Temp.m,"), std::string::npos) << bytes;
}
