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
#include "QXSQLProcessor.h"
#include "http/QXHttpHeaderDictionary.h"
#include "qx_sdk.h"
#include "qxcore.h"
#include "support/agent_home.h"
#include "support/collector_run.h"
#include "flowpath/QXFlowpathGenerator.h"
#include "support/tracing_fixture.h"
#include "support/wait_bound.h"

using namespace std::chrono_literals;
using qxtest::CollectorRun;
using qxtest::ConnKind;

namespace {

using qxtest::kWait;
constexpr const char* kComplete = "qx_meta_data_rep:status=complete;";

bool isMetaRecord(const std::string& line) {
  for (const char* p : {"5,", "6,", "7,", "22,", "26,"})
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

// A method the host calls for its database: its callouts file their queries (record 22).
void fileDatabaseCallout(const char* name) {
  node_t* node = getCurrentMethodTable();
  getMethodHashMapLock();
  updateMethodHashMap(name, 2, 2, node, 10);
  releaseMethodHashMapLock();
}

struct ResendRun {
  CollectorRun run;
  std::multiset<std::string> originals;
  ResendRun() = default;
  explicit ResendRun(qxtest::CollectorTransport transport) : run(transport) {}
  // The run is still on when the agent stops: its queries are released here, as its end would.
  ~ResendRun() {
    qxForgetResourceUrls();
    free_preparedQueryIDLookup();
  }

  bool begin() {
    if (!run.collector().waitForConnections(ConnKind::Control, 1, kWait) || !run.start()) return false;
    if (!run.waitForData(0, qxtest::kRecord99)) return false;
    fileDatabaseCallout("queryCart");
    if (!qxtest::tracedRequest()) return false;
    addResourceUrls();
    // Everything above has reached the data connection once the last URL's record 26 has: one
    // connection keeps the order in which the records were written.
    const auto lastUrl = [](const std::string& l) {
      return l.rfind("26,", 0) == 0 && l.find("http://stock.example/item") != std::string::npos;
    };
    if (!run.collector().waitForLines(ConnKind::Data, lastUrl, 1, kWait)) return false;
    // A method numbered while the data connection opens may be announced twice: each counts once.
    const std::multiset<std::string> seen = metaRecords(run.collector().lines(ConnKind::Data));
    const std::set<std::string> once(seen.begin(), seen.end());
    originals = std::multiset<std::string>(once.begin(), once.end());
    // The request's pseudo method opens the data connection: it is among them.
    if (!once.count(std::string("5,") + QX_DEFAULT_METHOD_NAME + ",1")) return false;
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

// Over a socket and over a websocket, whose control writes go through the servicing thread.
class ResendOver : public ::testing::TestWithParam<qxtest::CollectorTransport> {};

TEST_P(ResendOver, RequestsOnTheControlConnection) {
  ResendRun r(GetParam());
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

// The new run's start comes once the stopped run's data connection has closed, or right behind the
// stop, while the data thread is still ending the stopped run (it goes on to serve the new one).
class NewRunNumber : public ::testing::TestWithParam<bool> {};

// Stop and start in one write: the start is read before the data thread has seen the stop.
bool stopAndStartTogether(CollectorRun& run, const std::string& startFields) {
  const std::size_t replies = run.collector().countLines(ConnKind::Control, qxtest::startsWith("qx_control_rep:"));
  const std::string lines = "qx_control_req:action=stop_instrumentation;status=stopping;\n"
                            "qx_control_req:action=start_instrumentation;" + startFields + "\n";
  return run.collector().sendControl(lines) &&
         run.collector().waitForLines(ConnKind::Control, qxtest::startsWith("qx_control_rep:"), replies + 2, kWait);
}

TEST_P(NewRunNumber, ARunWithANewNumberGetsEveryRecordOnItsDataConnection) {
  const bool startBehindTheStop = GetParam();
  CollectorRun run;
  ASSERT_TRUE(run.start("status=running;bciInstrSessionPct=100;testIdx=1;"));
  ASSERT_TRUE(run.waitForData(0, qxtest::kRecord99));
  // A method, a BT and a query; a header id and resource URLs.
  ASSERT_TRUE(qxtest::tracedRequest());
  initHttpHashMapNode();
  QXHeaderId header;
  ASSERT_TRUE(searchAndUpdatehttpHashMapNode("X-Request-Id", true, &header));
  addResourceUrls();
  ASSERT_TRUE(run.collector().waitForLines(ConnKind::Data, qxtest::startsWith("26,"), 2, kWait));
  const std::string secondStart = "status=running;bciInstrSessionPct=100;testIdx=2;";
  if (startBehindTheStop) {
    ASSERT_TRUE(stopAndStartTogether(run, secondStart));
  } else {
    ASSERT_TRUE(run.stop());
    ASSERT_TRUE(run.collector().waitForClosed(ConnKind::Data, 0, kWait));
    ASSERT_TRUE(run.start(secondStart));
  }
  ASSERT_TRUE(run.waitForData(1, qxtest::kRecord99));
  // The new run's connection is asked for with the new run's number.
  const std::string request = run.dataBytes(1).substr(0, run.dataBytes(1).find('\n'));
  EXPECT_NE(request.find(";testIdx=2;"), std::string::npos) << request;
  ASSERT_TRUE(run.collector().waitUntil(
      [&] {
        const std::string b = run.dataBytes(1);
        const std::size_t all = b.find("\n11,");
        return all != std::string::npos && b.find("\n26,", all) != std::string::npos;
      },
      kWait));
  // Record 11 "All", then what the caches hold in the walk order. The ended run's BT, query and
  // header ids went with its data: they are not named again, as the new run may give them anew.
  std::vector<std::string> lines = qxtest::splitLines(run.dataBytes(1));
  auto all = std::find_if(lines.begin(), lines.end(), qxtest::startsWith("11,"));
  ASSERT_NE(all, lines.end());
  EXPECT_EQ(all->substr(all->size() - 4), ",All");
  std::vector<int> order;
  std::vector<std::string> resent;
  for (auto it = all + 1; it != lines.end(); ++it) {
    if (!isMetaRecord(*it)) continue;
    resent.push_back(*it);
    if (order.empty() || order.back() != std::stoi(*it)) order.push_back(std::stoi(*it));
  }
  EXPECT_EQ(order, (std::vector<int>{5, 26}));
  // The table went on as a fresh version holding the request's pseudo method alone.
  ASSERT_EQ(recordsOf(resent, 5).size(), 1u);
  EXPECT_EQ(recordsOf(resent, 5)[0].rfind(std::string("5,") + QX_DEFAULT_METHOD_NAME + ",", 0), 0u);
  // A URL filed while the first connection's re-send walked the caches may be announced on it twice:
  // each counts once there, and the new connection names it once.
  const std::vector<std::string> first = recordsOf(qxtest::splitLines(run.dataBytes(0)), 26);
  const std::set<std::string> once(first.begin(), first.end());
  EXPECT_EQ(asSet(recordsOf(resent, 26)), std::multiset<std::string>(once.begin(), once.end()));
  free_HttpHashMapNode();
  // The test-run number outlives the agent in this process: later runs start from none again.
  QXProxyInstance->server.TestRunIDValue = 0;
  QXProxyInstance->server.doNotDumpMetaData = 0;
  qxForgetResourceUrls();
}

INSTANTIATE_TEST_SUITE_P(MetaDataResend, NewRunNumber, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "StartRightBehindTheStop" : "StartAfterTheDataConnectionClosed";
                         });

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
  // The walk order, each type once: 5, 6, 7, 22, 26, then 32 to 36.
  std::vector<int> order;
  for (const std::string& l : resent)
    if (isMetaRecord(l) || (l.size() > 3 && l[0] == '3' && l[1] >= '2' && l[1] <= '6' && l[2] == ','))
      if (order.empty() || order.back() != std::stoi(l)) order.push_back(std::stoi(l));
  EXPECT_EQ(order, (std::vector<int>{5, 6, 7, 22, 26, 32, 33, 34, 35, 36}));
}

namespace {

// The records of control or data lines as a set: meta records with record 22's instance as 0, and
// record 11 as "11,<text>" without its time.
std::multiset<std::string> resentRecords(const std::vector<std::string>& lines) {
  std::multiset<std::string> out;
  for (const std::string& l : lines)
    if (startsWithRecord(l, 11))
      out.insert("11," + l.substr(l.rfind(',') + 1));
    else if (isMetaRecord(l))
      out.insert(withoutInstance(l));
  return out;
}

int lastFieldOf(const std::string& line) { return std::stoi(line.substr(line.rfind(',') + 1)); }

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST(MetaDataResend, EdgeCasesOfTheRecordListAndTheDestination) {
  ResendRun r;
  ASSERT_TRUE(r.begin());
  const std::vector<std::string> originals(r.originals.begin(), r.originals.end());
  const std::vector<std::string> bts = recordsOf(originals, 7);
  const std::vector<std::string> queries = recordsOf(originals, 22);
  std::vector<std::string> methods = recordsOf(originals, 5);
  ASSERT_FALSE(bts.empty());
  auto cart = std::find_if(queries.begin(), queries.end(), qxtest::contains("from cart"));
  ASSERT_NE(cart, queries.end());
  ASSERT_GE(methods.size(), 2u);
  std::sort(methods.begin(), methods.end(), [](auto& a, auto& b) { return lastFieldOf(a) < lastFieldOf(b); });
  const int secondId = lastFieldOf(methods[1]);
  const std::vector<std::string> fromSecond(methods.begin() + 1, methods.end());
  const std::string queryId = cart->substr(5, cart->find(',', 5) - 5);

  const std::string head = "qx_meta_data_req:action=send_meta_data;a;b;c;";
  struct Case {
    std::string items;  // record list and destination
    std::vector<std::string> control;
    std::vector<std::string> data;
    bool summary;
  } cases[] = {
      {"7;2", bts, joined({"11,7"}, bts), false},
      {"21_" + queryId + ";0", {*cart}, {}, false},
      {"5_+" + std::to_string(secondId) + ";0", fromSecond, {}, false},
      {"7;3", {}, joined({"11,7"}, bts), false},
      {"Summary,7;-1", {}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.items);
    const std::size_t from = r.dataLines();
    std::vector<std::string> control = r.request(head + c.items);
    EXPECT_EQ(resentRecords(control), asSet(c.control));
    EXPECT_EQ(std::count(control.begin(), control.end(),
                         "-------------------SummaryReport(CachedRecords)---------------------: "),
              c.summary ? 1 : 0);
    // Item 41 to the data connection marks the end of what the case wrote there.
    EXPECT_TRUE(r.request(head + "41;1").empty());
    std::vector<std::string> data = r.dataAfter(from, "11,", c.data.empty() ? 1 : 2);
    ASSERT_FALSE(data.empty());
    auto marker = std::find_if(data.rbegin(), data.rend(), [](const std::string& l) {
      return startsWithRecord(l, 11) && l.substr(l.size() - 3) == ",41";
    });
    ASSERT_NE(marker, data.rend());
    EXPECT_EQ(resentRecords(std::vector<std::string>(data.begin(), marker.base() - 1)), asSet(c.data));
  }

  // Without a data thread every record bound for the data connection, record 11 first, is named back.
  // The ended run's data went: the method table holds the request's pseudo method alone.
  ASSERT_TRUE(r.run.stop());
  ASSERT_TRUE(r.run.collector().waitForClosed(ConnKind::Data, 0, kWait));
  ASSERT_TRUE(qxtest::waitFor([] { return QXProxyInstance->server.controlCommunicationBusyFlag.load() == 0; }, kWait));
  const std::string unable = "qx_meta_data_rep:action=send_meta_data;result=Error :<Unable to write current Cached Record = ";
  const std::string tail = " , on data connection, because currently there is no test running.>";
  const std::size_t before = r.run.collector().countLines(ConnKind::Control, qxtest::startsWith(unable));
  std::string line = head + "5;1";
  processClientMessage(line.data());
  ASSERT_TRUE(r.run.collector().waitForLines(ConnKind::Control, qxtest::startsWith(unable), before + 2, kWait));
  std::vector<std::string> named;
  for (const std::string& l : r.run.collector().lines(ConnKind::Control))
    if (l.rfind(unable, 0) == 0) named.push_back(l);
  named.erase(named.begin(), named.begin() + static_cast<long>(before));
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named[0].rfind(unable + "11,", 0), 0u);
  EXPECT_EQ(named[0].substr(named[0].size() - tail.size() - 2), ",5" + tail);
  EXPECT_EQ(named[1].rfind(unable + "5," + QX_DEFAULT_METHOD_NAME + ",", 0), 0u) << named[1];
  EXPECT_EQ(named[1].substr(named[1].size() - tail.size()), tail);
}

namespace {

// Methods with long names and long queries: their re-send is far more than the network holds for a
// collector that stopped reading.
bool fillCachesBeyondTheNetwork() {
  fileDatabaseCallout("fill");
  node_t* table = getCurrentMethodTable();
  const std::string stem(1000, 'm');
  for (int i = 0; i < 8000; ++i)
    if (!searchAndUpdateMethodHashMap((stem + std::to_string(i)).c_str(), table, 0, 0, 0)) return false;
  qxBTHandle h = qx_bt_begin("/fill", nullptr, nullptr, nullptr, nullptr, nullptr);
  if (!h) return false;
  const std::string query = "select " + std::string(15000, 'q') + " from t where id = ";
  for (int i = 0; i < 400; ++i) {
    qx_ip_db_callout_begin("fill", h, (query + std::to_string(i)).c_str(), nullptr);
    qx_ip_db_callout_end("fill", "filldb", h, nullptr);
  }
  return qx_bt_end(h, 200, 0, nullptr) == 0;
}

bool isFullResendMark(const std::string& l) { return startsWithRecord(l, 11) && l.substr(l.rfind(',')) == ",All"; }

}  // namespace

// The re-send copies each cache's lines and writes them after the cache's lock is released: host
// threads that add methods and header ids finish while it waits for a collector that stopped reading.
TEST(MetaDataResend, HostThreadsAddIdsWhileAFullResendWaitsForTheCollector) {
  ResendRun r;
  ASSERT_TRUE(r.begin());
  initHttpHashMapNode();
  ASSERT_TRUE(fillCachesBeyondTheNetwork());
  auto& qxc = r.run.collector();
  // Lines behind record 11 "All" are the re-send's (and the host threads'), counted in place: the
  // connections carry tens of megabytes.
  const auto method = qxtest::startsWith("5,");
  const auto resource = qxtest::startsWith("26,");
  qxc.setStalled(ConnKind::Control);
  ASSERT_TRUE(qxc.sendControl("qx_meta_data_req:action=send_meta_data;a;b;c;ALL;2\n"));
  // The walk of the methods is done and their lines are on their way: they reach the data connection.
  ASSERT_TRUE(qxc.waitForLinesAfter(ConnKind::Data, isFullResendMark, method, 1, kWait));

  constexpr int kHosts = 4;
  constexpr int kIdsEach = 500;
  std::atomic<int> finished{0};
  std::vector<std::thread> hosts;
  for (int t = 0; t < kHosts; ++t)
    hosts.emplace_back([t, &finished] {
      qxBTHandle h = qx_bt_begin("/host", nullptr, nullptr, nullptr, nullptr, nullptr);
      for (int i = 0; h && i < kIdsEach; ++i) {
        const std::string name = "host" + std::to_string(t) + "_" + std::to_string(i);
        qx_method_entry(h, name.c_str());
        qx_method_exit(h, name.c_str(), nullptr);
        QXHeaderId id;
        searchAndUpdatehttpHashMapNode(("X-" + name).c_str(), true, &id);
      }
      if (h) qx_bt_end(h, 200, 0, nullptr);
      ++finished;
    });
  const bool hostsFinished = qxtest::waitFor([&] { return finished.load() == kHosts; }, kWait);
  // The re-send still waits for the collector: its last walk has not written a line yet.
  const bool resendWaiting = qxc.countLinesAfter(ConnKind::Data, isFullResendMark, resource) == 0;
  qxc.setStalled(ConnKind::Unknown);
  for (std::thread& t : hosts) t.join();
  EXPECT_TRUE(hostsFinished);
  EXPECT_TRUE(resendWaiting);
  EXPECT_TRUE(qxc.waitForLine(ConnKind::Control, qxtest::startsWith(kComplete), kWait));
  EXPECT_TRUE(qxc.waitForLinesAfter(ConnKind::Data, isFullResendMark, resource, 2, kWait));
  // The host threads' ids were numbered and announced.
  EXPECT_GT(methodIdOf("host3_499"), 0);
  free_HttpHashMapNode();
}

INSTANTIATE_TEST_SUITE_P(Transports, ResendOver,
                         ::testing::Values(qxtest::CollectorTransport::Tcp, qxtest::CollectorTransport::Ws),
                         [](const auto& info) { return std::string(qxtest::transportName(info.param)); });

namespace {

std::vector<std::string> agentAsks(std::string line) {
  std::vector<std::string> replies;
  processAgentMessage(
      line.data(),
      [](void* ctx, const char* text, int len) {
        static_cast<std::vector<std::string>*>(ctx)->emplace_back(text, static_cast<size_t>(len));
        return true;
      },
      &replies);
  return replies;
}

}  // namespace

// The proxy's answer to an agent: each item "5_<method>" gets the method's id, a method the table does
// not hold yet is filed with the next id; other items, items without a
// method and lines that are not two fields get no answer.
TEST(MetaDataResend, AnAgentsMethodRequestIsAnsweredWithTheIds) {
  qxtest::TracingAgent agent;
  node_t* node = getCurrentMethodTable();
  getMethodHashMapLock();
  ASSERT_NE(updateMethodHashMap("Cart.pay", 0, 0, node, 0), nullptr);
  releaseMethodHashMapLock();
  const int pay = methodIdOf("Cart.pay");
  ASSERT_GT(pay, 0);
  const std::vector<std::string> replies =
      agentAsks("qx_meta_data_req:action=send_meta_data;5_Cart.pay,7_Cart.pay,5,5_,5_Stock.take,5_Cart.pay");
  const int take = methodIdOf("Stock.take");
  EXPECT_EQ(take, pay + 1);
  EXPECT_EQ(replies, (std::vector<std::string>{
                         "qx_meta_data_rep:result=5,Cart.pay," + std::to_string(pay) + "\n",
                         "qx_meta_data_rep:result=5,Stock.take," + std::to_string(take) + "\n",
                         "qx_meta_data_rep:result=5,Cart.pay," + std::to_string(pay) + "\n",
                     }));
  EXPECT_TRUE(agentAsks("qx_meta_data_req:action=send_meta_data;5_Cart.pay;more").empty());
  EXPECT_TRUE(agentAsks("qx_meta_data_req:action=send_meta_data").empty());
  // A name past what the answer holds is cut, and the answer stays one line.
  const std::vector<std::string> cut =
      agentAsks("qx_meta_data_req:action=send_meta_data;5_" + std::string(1500, 'm'));
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].size(), 1023u);
  EXPECT_EQ(cut[0].back(), '\n');
  EXPECT_EQ(std::count(cut[0].begin(), cut[0].end(), '\n'), 1);
}
