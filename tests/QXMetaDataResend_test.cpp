// Meta-data re-send on request and at the start of a new test run, against a
// collector on loopback: what each request line brings on the control and data
// connections, byte for byte where the records are the originals.
#include "QXMetaDataResend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QXEnableResourceUrl.h"
#include "QXExceptionRecords.h"
#include "QXInstance.h"
#include "QXMethodManager.h"
#include "http/QXHttpHeaderDictionary.h"
#include "qx_sdk.h"
#include "qxcore.h"
#include "support/agent_home.h"
#include "support/collector_run.h"
#include "support/tracing_fixture.h"

using namespace std::chrono_literals;
using qxtest::CollectorRun;
using qxtest::ConnKind;

namespace {

constexpr auto kWait = 3s;
constexpr const char* kComplete = "qx_meta_data_rep:status=complete;";

bool isMetaRecord(const std::string& line) {
  for (const char* p : {"5,", "7,", "22,", "26,"})
    if (line.rfind(p, 0) == 0) return true;
  return false;
}

// Record 22 is re-sent with 0 for the flowpath instance it was first seen in.
std::string withoutInstance(const std::string& line) {
  if (line.rfind("22,", 0) != 0) return line;
  std::size_t second = line.find(',', 3);
  return "22,0" + line.substr(second);
}

std::multiset<std::string> metaRecords(const std::vector<std::string>& lines, std::size_t from = 0) {
  std::multiset<std::string> out;
  for (std::size_t i = from; i < lines.size(); ++i)
    if (isMetaRecord(lines[i])) out.insert(withoutInstance(lines[i]));
  return out;
}

// Two resource URL ids, each announced with record 26 (their ids are 64-bit).
void addResourceUrls() {
  for (const char* url : {"http://pay.example/charge", "http://stock.example/item"}) getIDForIPResourceURL(url);
}

struct ResendRun {
  CollectorRun run;
  std::multiset<std::string> originals;
  ~ResendRun() { qxForgetResourceUrls(); }

  bool begin() {
    if (!run.start() || !run.waitForData(0, qxtest::kRecord99) || !qxtest::tracedRequest()) return false;
    addResourceUrls();
    // The request's records have reached the data connection.
    if (!run.collector().waitForLines(ConnKind::Data, qxtest::startsWith("26,"), 1, kWait)) {
      return false;
    }
    originals = metaRecords(run.collector().lines(ConnKind::Data));
    // The request's pseudo method was numbered before any data connection could carry it.
    originals.insert(std::string("5,") + QX_DEFAULT_METHOD_NAME + ",1");
    return true;
  }
  // Sends a request and returns the control lines up to its "complete" reply (that one excluded).
  std::vector<std::string> request(const std::string& line) {
    auto& qxc = run.collector();
    std::size_t before = qxc.lines(ConnKind::Control).size();
    std::size_t done = qxc.countLines(ConnKind::Control, qxtest::startsWith(kComplete));
    if (!qxc.sendControl(line + "\n") ||
        !qxc.waitForLines(ConnKind::Control, qxtest::startsWith(kComplete), done + 1, kWait))
      return {"<no reply>"};
    std::vector<std::string> all = qxc.lines(ConnKind::Control);
    std::vector<std::string> out(all.begin() + static_cast<long>(before), all.end());
    out.pop_back();
    return out;
  }
  std::size_t dataLines() { return run.collector().lines(ConnKind::Data).size(); }
  // Data lines from `from`, once `count` lines starting with `prefix` have arrived.
  std::vector<std::string> dataAfter(std::size_t from, const char* prefix, std::size_t count) {
    run.collector().waitUntil(
        [&] {
          auto l = run.collector().lines(ConnKind::Data);
          return static_cast<std::size_t>(std::count_if(l.begin() + static_cast<long>(std::min(from, l.size())), l.end(),
                                                        qxtest::startsWith(prefix))) >= count;
        },
        kWait);
    auto l = run.collector().lines(ConnKind::Data);
    return std::vector<std::string>(l.begin() + static_cast<long>(std::min(from, l.size())), l.end());
  }
};

bool startsWithRecord(const std::string& line, int record) { return line.rfind(std::to_string(record) + ",", 0) == 0; }

// The lines of `lines` that are records of `record`, in their order.
std::vector<std::string> recordsOf(const std::vector<std::string>& lines, int record, std::size_t from = 0) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < lines.size(); ++i)
    if (startsWithRecord(lines[i], record)) out.push_back(lines[i]);
  return out;
}

std::multiset<std::string> asSet(const std::vector<std::string>& lines) { return {lines.begin(), lines.end()}; }

// Header dictionary entries and exception texts, each announced once on the data connection: the
// texts hold commas and a newline, as host texts may.
struct HeaderAndExceptionTexts {
  static constexpr int kRecords[] = {6, 32, 33, 34, 35, 36};
  std::map<int, std::vector<std::string>> originals;

  bool announce(CollectorRun& run) {
    initHttpHashMapNode();
    QXHeaderId id;
    // A value enters the dictionary escaped, as the capture hands it over.
    for (const char* text : {"X-Request-Id", "Accept-Language", "de-DE%2Cen;q=0%2E5"})
      if (!searchAndUpdatehttpHashMapNode(text, true, &id)) return false;
    qxBTHandle h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!h) return false;
    // An exception is reported for a method of the table, named "class.method".
    qx_method_entry(h, "Cart.checkout");
    qx_method_entry(h, "Pay.charge");
    getstacktracearray(h, "at Cart.checkout", "Cart.java", "Oops,Error", "Cart", "no stock,\nleft", "checkout", 7,
                       "disk, full");
    getstacktracearray(h, "at Pay.charge", "Pay.java", "Declined", "Pay", "card", "charge", 9, "bank");
    qx_method_exit(h, "Pay.charge", nullptr);
    qx_method_exit(h, "Cart.checkout", nullptr);
    qx_bt_end(h, 200, 0, nullptr);
    if (!run.collector().waitForLines(ConnKind::Data, qxtest::startsWith("38,"), 2, kWait)) return false;
    std::vector<std::string> data = run.collector().lines(ConnKind::Data);
    for (int record : kRecords) originals[record] = recordsOf(data, record);
    return true;
  }
  ~HeaderAndExceptionTexts() { free_HttpHashMapNode(); }
};

int methodIdOf(const char* name) {
  qxtest::HeldMethodVersion held;
  methodPropProperties* r = getMethodPropFromMethodName(name, held.node);
  return r ? r->methodId : -1;
}

}  // namespace

TEST(MetaDataResend, RequestsOnTheControlConnection) {
  ResendRun r;
  ASSERT_TRUE(r.begin());
  ASSERT_FALSE(r.originals.empty());

  // Four fields: every record, on the control connection only, equal to the originals.
  std::size_t data = r.dataLines();
  EXPECT_EQ(metaRecords(r.request("qx_meta_data_req:action=send_meta_data;a;b")), r.originals);

  // The last bad item's text goes out once, after the request; 26 and 36 are not items of a request.
  struct Case {
    const char* line;
    std::vector<std::string> control;
  } cases[] = {
      {"qx_meta_data_req:action=send_meta_data;a;b;c;36,26;0",
       {"Invalid Request recieved from client : '26'"}},
      {"qx_meta_data_req:action=send_meta_data;a;b;c;22;0", {"Invalid Request recieved from client : '22'"}},
      {"qx_meta_data_req:action=send_meta_data;a;b;c;41;-1", {}},
      {"qx_meta_data_req:action=send_meta_data;a;b;c;7_999;0", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(r.request(c.line), c.control);
  }
  // One method by id, to the control connection.
  int id = methodIdOf("checkout");
  ASSERT_GT(id, 0);
  std::vector<std::string> one = r.request("qx_meta_data_req:action=send_meta_data;a;b;c;5_" + std::to_string(id) + ";0");
  EXPECT_EQ(one, std::vector<std::string>{"5,checkout," + std::to_string(id)});
  // None of it reached the data connection.
  std::vector<std::string> dataNow = r.run.collector().lines(ConnKind::Data);
  EXPECT_TRUE(metaRecords(dataNow, data).empty());

  // The summary counts what the caches hold.
  std::vector<std::string> summary = r.request("qx_meta_data_req:action=send_meta_data;a;b;c;Summary;0");
  ASSERT_GE(summary.size(), 12u);
  EXPECT_EQ(summary[0], "-------------------SummaryReport(CachedRecords)---------------------: ");
  EXPECT_EQ(summary[3], "Total Number of Cached URLs(7 Records) : " +
                            std::to_string(std::count_if(r.originals.begin(), r.originals.end(),
                                                         [](const std::string& l) { return l.rfind("7,", 0) == 0; })) +
                            ", ");
}

TEST(MetaDataResend, RequestsOnTheDataConnection) {
  ResendRun r;
  ASSERT_TRUE(r.begin());
  int id = methodIdOf("checkout");
  ASSERT_GT(id, 0);

  // One id to the data connection: no record 11.
  std::size_t from = r.dataLines();
  EXPECT_TRUE(r.request("qx_meta_data_req:action=send_meta_data;a;b;c;5_" + std::to_string(id) + ";1").empty());
  std::vector<std::string> got = r.dataAfter(from, "5,", 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), "5,checkout," + std::to_string(id)), 1);
  EXPECT_EQ(std::count_if(got.begin(), got.end(), qxtest::startsWith("11,")), 0);

  // Item 41: record 11 with 41 and nothing more.
  from = r.dataLines();
  EXPECT_TRUE(r.request("qx_meta_data_req:action=send_meta_data;a;b;c;41;1").empty());
  got = r.dataAfter(from, "11,", 1);
  ASSERT_EQ(std::count_if(got.begin(), got.end(), qxtest::startsWith("11,")), 1);
  EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const std::string& l) {
    return l.rfind("11,", 0) == 0 && l.size() > 3 && l.substr(l.size() - 3) == ",41";
  }));

  // ALL to both: the summary on control, then record 11 "All" and every record on data and on control.
  from = r.dataLines();
  std::vector<std::string> control = r.request("qx_meta_data_req:action=send_meta_data;a;b;c;ALL;2");
  ASSERT_FALSE(control.empty());
  EXPECT_EQ(control[0], "-------------------SummaryReport(CachedRecords)---------------------: ");
  EXPECT_EQ(metaRecords(control), r.originals);
  got = r.dataAfter(from, "26,", 1);
  auto all = std::find_if(got.begin(), got.end(), [](const std::string& l) {
    return l.rfind("11,", 0) == 0 && l.substr(l.size() - 4) == ",All";
  });
  ASSERT_NE(all, got.end());
  EXPECT_EQ(metaRecords(std::vector<std::string>(all, got.end())), r.originals);
}

TEST(MetaDataResend, ARunWithANewNumberGetsEveryRecordOnItsDataConnection) {
  CollectorRun run;
  ASSERT_TRUE(run.start("status=running;bciInstrSessionPct=100;testIdx=1;"));
  ASSERT_TRUE(run.waitForData(0, qxtest::kRecord99));
  ASSERT_TRUE(qxtest::tracedRequest());
  addResourceUrls();
  ASSERT_TRUE(run.collector().waitForLines(ConnKind::Data, qxtest::startsWith("26,"), 1, kWait));
  ASSERT_TRUE(run.stop());
  ASSERT_TRUE(run.collector().waitForClosed(ConnKind::Data, 0, kWait));
  ASSERT_TRUE(run.start("status=running;bciInstrSessionPct=100;testIdx=2;"));
  ASSERT_TRUE(run.waitForData(1, qxtest::kRecord99));
  ASSERT_TRUE(run.collector().waitUntil(
      [&] { return run.dataBytes(1).find("\n11,") != std::string::npos; }, kWait));
  // Record 11 "All" right behind the opening, then the records in the walk order 5, 6, 7, 22, 26.
  std::vector<std::string> lines = qxtest::splitLines(run.dataBytes(1));
  auto all = std::find_if(lines.begin(), lines.end(), qxtest::startsWith("11,"));
  ASSERT_NE(all, lines.end());
  EXPECT_EQ(all->substr(all->size() - 4), ",All");
  std::vector<int> order;
  for (auto it = all + 1; it != lines.end() && isMetaRecord(*it); ++it) order.push_back(std::stoi(*it));
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_FALSE(order.empty());
  // The test-run number outlives the agent in this process: later runs start from none again.
  QXProxyInstance->server.TestRunIDValue = 0;
  QXProxyInstance->server.doNotDumpMetaData = 0;
  qxForgetResourceUrls();
}

TEST(MetaDataResend, HeaderAndExceptionRecordsAreTheOriginals) {
  ResendRun r;
  ASSERT_TRUE(r.begin());
  HeaderAndExceptionTexts texts;
  ASSERT_TRUE(texts.announce(r.run));
  const auto& o = texts.originals;
  ASSERT_EQ(o.at(6).size(), 3u);
  ASSERT_EQ(o.at(32).size(), 2u);
  ASSERT_EQ(o.at(36).size(), 2u);
  // The message's comma and newline were escaped: its record is one line.
  EXPECT_TRUE(std::any_of(o.at(35).begin(), o.at(35).end(), qxtest::startsWith("35,1,no stock")));
  EXPECT_EQ(r.run.collector().countLines(ConnKind::Data, [](const std::string& l) { return l == "left"; }), 0u);

  const std::string head = "qx_meta_data_req:action=send_meta_data;a;b;c;";
  struct Case {
    std::string item;
    int record;
    std::vector<std::string> expected;  // in any order
  } cases[] = {
      {"6", 6, o.at(6)},
      {"32", 32, o.at(32)},
      {"33", 33, o.at(33)},
      {"34", 34, o.at(34)},
      {"35", 35, o.at(35)},
      {"32_2", 32, {o.at(32)[0].rfind("32,2,", 0) == 0 ? o.at(32)[0] : o.at(32)[1]}},
      {"35_x+2", 35, {o.at(35)[0].rfind("35,2,", 0) == 0 ? o.at(35)[0] : o.at(35)[1]}},
      {"33_9", 33, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    std::vector<std::string> control = r.request(head + c.item + ";0");
    EXPECT_EQ(asSet(recordsOf(control, c.record)), asSet(c.expected));
    EXPECT_EQ(control.size(), c.expected.size());
  }
  // 36 is not an item of a request: its records come with the full re-send only.
  EXPECT_EQ(r.request(head + "36;0"), std::vector<std::string>{"Invalid Request recieved from client : '36'"});

  // The summary counts the dictionary and the five maps.
  std::vector<std::string> summary = r.request(head + "Summary;0");
  ASSERT_EQ(summary.size(), 12u);
  EXPECT_EQ(summary[5], "Total Number of Cached Headers(6 Records) : 3, ");
  EXPECT_EQ(summary[6], "Total Number of Cached Exception Classes(32 Records) : 2, ");
  EXPECT_EQ(summary[10], "Total Number of Cached Exception Cause (36 Records): 2 ");

  // ALL on the data connection: behind record 11 "All", 6 after 5 and before 7, 32 to 36 last.
  std::size_t from = r.dataLines();
  EXPECT_FALSE(r.request(head + "ALL;1").empty());
  std::vector<std::string> got = r.dataAfter(from, "36,", 2);
  auto all = std::find_if(got.begin(), got.end(), [](const std::string& l) {
    return l.rfind("11,", 0) == 0 && l.size() > 4 && l.substr(l.size() - 4) == ",All";
  });
  ASSERT_NE(all, got.end());
  std::vector<std::string> resent(all + 1, got.end());
  for (int record : HeaderAndExceptionTexts::kRecords) {
    SCOPED_TRACE(record);
    EXPECT_EQ(asSet(recordsOf(resent, record)), asSet(o.at(record)));
  }
  std::vector<int> order;
  for (const std::string& l : resent)
    if (isMetaRecord(l) || l.rfind("6,", 0) == 0 || (l.size() > 3 && l[0] == '3' && l[1] >= '2' && l[1] <= '6'))
      order.push_back(std::stoi(l));
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}
