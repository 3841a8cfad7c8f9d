// Request and response headers handed in by the host, end to end: the records 6, 12 and 13 that
// reach a collector on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bt/QXBTTags.h"
#include "flowpath/QXPerThreadData.h"
#include "http/QXHttpCapture.h"
#include "http/QXHttpHeaderDictionary.h"
#include "http/QXHttpReqRespCaptureSettings.h"
#include "qxbt/QXBTObject.h"
#include "qxcore.h"
#include "qxlb_mem_pool.h"
#include "support/collector_run.h"
#include "support/file_service.h"

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

using qxtest::headerBuffer;

struct CaptureRun {
  qxtest::CollectorRun run;
  explicit CaptureRun(const std::string& agentType = "cppAgent") : run(qxtest::TestCollector::kDefaultReply, agentType) {}
  explicit CaptureRun(qxtest::CollectorTransport transport) : run(transport) {}

  bool start(const std::string& fields) {
    return run.start(std::string(qxtest::kCaptureAll) + fields) && run.waitForData(0, qxtest::kRecord99);
  }
  // One traced request with its request and response header buffers; its flowpath id.
  long long request(const std::string& req, const std::string& rep, int status = 200,
                    const char* repType = "rep") {
    qxBTHandle h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(h, nullptr);
    QXStateHold hold(qxAcquireState(h));
    const long long fp = hold.state ? hold.state->flowpathInstance : 0;
    if (!req.empty()) sdk_httpReqRespWrapper(h, req.c_str(), "req", status);
    if (!rep.empty()) sdk_httpReqRespWrapper(h, rep.c_str(), repType, status);
    qx_bt_end(h, status, 0, nullptr);
    EXPECT_TRUE(run.waitForData(0, "\n4," + std::to_string(fp))) << run.dataBytes();
    return fp;
  }
  std::vector<std::string> lines(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& l : qxtest::splitLines(run.dataBytes()))
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  // The ids the records 6 announced, by text.
  std::map<std::string, std::string> ids() const {
    std::map<std::string, std::string> out;
    for (const std::string& l : lines("6,")) out[l.substr(2, l.rfind(',') - 2)] = l.substr(l.rfind(',') + 1);
    return out;
  }
  std::string req(long long fp) const { return one("12," + std::to_string(fp) + ","); }
  std::string rep(long long fp) const { return one("13," + std::to_string(fp) + ","); }
  std::string one(const std::string& prefix) const {
    std::vector<std::string> l = lines(prefix);
    return l.size() == 1 ? l[0].substr(prefix.size()) : "<" + std::to_string(l.size()) + " records>";
  }
};

constexpr const char* kLevels = "captureHTTPReqFullFp=3%20ALL;captureHTTPRespFullFp=2%20ALL;";

TEST(HttpCapture, ItemsInOrderWithSeparatorsEscapedAndREQAsAResponse) {
  CaptureRun r;
  ASSERT_TRUE(r.start(kLevels));
  long long fp = r.request("NoDollar\x7f" + headerBuffer({{"Host", "shop.example"}, {"X-List", "a|b,c$d"}}),
                           headerBuffer({{"Content-Type", "text/html"}, {"Server", "edge"}}));
  auto id = r.ids();
  EXPECT_EQ(r.req(fp), id["Host"] + ":<shop%2Eexample>|" + id["X-List"] + ":<a%7Cb%2Cc$d>");
  EXPECT_EQ(r.rep(fp), "200," + id["Content-Type"] + ":<text/html>|" + id["Server"] + ":<edge>");
  const std::string bytes = r.run.dataBytes();
  EXPECT_LT(bytes.find("\n6,Host,"), bytes.find("\n12,"));
  // "REQ" is not "req": the buffer is a response's.
  long long upper = r.request("", headerBuffer({{"Host", "x"}}), 200, "REQ");
  EXPECT_EQ(r.rep(upper), "200," + id["Host"] + ":<x>");
  EXPECT_EQ(r.req(upper), "<0 records>");
  EXPECT_EQ(r.ids().size(), 4u);  // every name announced once
}

// A header name is sent in record 6 as it is: one with a line break or a comma would forge records or
// shift fields, so it gets no id and no item; the rest of the buffer is captured.
TEST(HttpCapture, NamesThatWouldBreakRecordSixGetNoId) {
  CaptureRun r;
  ASSERT_TRUE(r.start(kLevels));
  long long fp = r.request(headerBuffer({{"X-A\n99,evil", "v"}, {"X-B\r", "v"}, {"X,C", "v"}, {"Host", "h"}}), "");
  EXPECT_EQ(r.req(fp), r.ids()["Host"] + ":<h>");
  EXPECT_EQ(r.ids().size(), 1u);  // Host alone has an id
  EXPECT_TRUE(r.lines("99,evil").empty());
  const std::string trace = r.run.agent().traceText();
  const size_t logged = trace.find("holds a line break or a comma");
  ASSERT_NE(logged, std::string::npos);
  EXPECT_EQ(trace.find("holds a line break or a comma", logged + 1), std::string::npos);
}

// At most 1,024 entries of a buffer are read, however short they are (empty entries do not count).
TEST(HttpCapture, ABufferGivesAtMost1024Entries) {
  CaptureRun r;
  ASSERT_TRUE(r.start(kLevels));
  auto entries = [](int n, const std::string& last) {
    std::string b = "\x7f\x7f";
    for (int i = 0; i < n; ++i) b += "A$\x7f";
    return b + last + "$v\x7f";
  };
  r.request(entries(1023, "Last"), "");
  r.request(entries(1024, "Beyond"), "");
  EXPECT_EQ(r.ids().count("Last"), 1u);
  EXPECT_EQ(r.ids().count("Beyond"), 0u);
}

TEST(HttpCapture, LengthModeCutsAndTheListAndBufferLimits) {
  CaptureRun r;
  ASSERT_TRUE(r.start("captureHTTPReqFullFp=3%20ALL%201%2010;captureHTTPRespFullFp=2%20ALL%201%200;"));
  const std::string v40(40, 'v');
  long long fp = r.request(headerBuffer({{"A", v40}}), headerBuffer({{"A", v40}}));
  auto id = r.ids();
  EXPECT_EQ(r.req(fp), id["A"] + ":<" + std::string(10, 'v') + ">");
  EXPECT_EQ(r.rep(fp), "200," + id["A"] + ":<>");
  ASSERT_TRUE(r.run.modify("captureHTTPReqFullFp=3%20ALL%201%205000;captureHTTPRespFullFp=2%20ALL%200;"));
  fp = r.request(headerBuffer({{"A", std::string(1500, 'w')}}),
                 headerBuffer({{"A", "x"}, {"B", std::string(1500, ',')}, {"C", "late"}}));
  EXPECT_EQ(r.req(fp), id["A"] + ":<" + std::string(1023, 'w') + ">");
  // Length mode off: only the list's 2,047 characters cut; nothing comes after the cut item.
  const std::string list = r.rep(fp).substr(4);
  EXPECT_EQ(list.size(), 2047u);
  EXPECT_EQ(list.find("|"), list.rfind("|"));
  EXPECT_EQ(list.find("late"), std::string::npos);
  // Beyond the first 4,095 characters of a buffer nothing is read: D's value is cut at 90 characters.
  const std::string first = headerBuffer({{"C", std::string(4000, 'c')}});
  fp = r.request(first + headerBuffer({{"D", std::string(100, 'd')}, {"E", "e"}}), "");
  EXPECT_EQ(r.ids().count("E"), 0u);
  const std::string req = r.req(fp);
  EXPECT_EQ(req.substr(req.find('|') + 1), r.ids()["D"] + ":<" + std::string(90, 'd') + ">");
}

TEST(HttpCapture, HeaderModeOneIsCaseSensitiveAndSecretsAreMaskedUnlessListed) {
  CaptureRun r;
  ASSERT_TRUE(r.start("captureHTTPReqFullFp=3%20Host,Authorization;captureHTTPRespFullFp=2%20ALL;"));
  long long fp = r.request(headerBuffer({{"host", "a"}, {"Host", "b"}, {"Authorization", "Basic dXNlcg=="}}),
                           headerBuffer({{"Set-Cookie", "sid=1"}, {"proxy-authorization", "x"}, {"cookie", "c"}}));
  auto id = r.ids();
  ASSERT_EQ(id.count("host"), 1u);  // not captured, still in the dictionary
  EXPECT_EQ(r.req(fp), id["Host"] + ":<b>|" + id["Authorization"] + ":<Basic dXNlcg==>");
  EXPECT_EQ(r.rep(fp), "200," + id["Set-Cookie"] + ":<****>|" + id["proxy-authorization"] + ":<****>|" +
                           id["cookie"] + ":<****>");
  EXPECT_EQ(r.run.dataBytes().find("sid=1"), std::string::npos);
}

TEST(HttpCapture, ValueAsIdAnnouncesTheValueBeforeItsRecordAndServerKeepsItsText) {
  CaptureRun r;
  ASSERT_TRUE(r.start(std::string(kLevels) + "hdrListForValueAsId=X-Tenant,Server,Authorization;"));
  long long fp = r.request(headerBuffer({{"X-Tenant", "acme"}, {"Authorization", "secret"}}),
                           headerBuffer({{"X-Tenant", "acme"}, {"Server", "edge"}}));
  // The list marked its names at the start, before the data connection: X-Tenant 1, Server 2 and
  // Authorization 3 are announced once the data connection is up, before any record uses them.
  auto id = r.ids();
  EXPECT_EQ(id["X-Tenant"], "1");
  EXPECT_EQ(id["Server"], "2");
  EXPECT_EQ(id["Authorization"], "3");
  ASSERT_EQ(id.count("acme"), 1u);
  ASSERT_EQ(id.count("****"), 1u);
  EXPECT_EQ(id.count("secret"), 0u);
  EXPECT_EQ(r.req(fp), "1:" + id["acme"] + "|3:" + id["****"]);
  EXPECT_EQ(r.rep(fp), "200,1:" + id["acme"] + "|2:<edge>");
  const std::string bytes = r.run.dataBytes();
  EXPECT_LT(bytes.find("\n6,acme,"), bytes.find("\n12,"));
  EXPECT_LT(bytes.find("\n6,Authorization,3\n"), bytes.find("\n12,"));
  // A value filed while the data connection opened may be announced there twice, by the opening's
  // walk of the dictionary and through the pool: always with its one id. A later use announces it no
  // more.
  const std::vector<std::string> announced = r.lines("6,acme,");
  EXPECT_EQ(std::set<std::string>(announced.begin(), announced.end()).size(), 1u);
  r.request(headerBuffer({{"X-Tenant", "acme"}}), "");
  EXPECT_EQ(r.lines("6,acme,").size(), announced.size());
}

TEST(HttpCapture, EmptyListsAtTheTopLevelAndNoRecordBelowIt) {
  CaptureRun r;
  ASSERT_TRUE(r.start("captureHTTPReqFullFp=3%20CONFIGURED;captureHTTPRespFullFp=1%20ALL;"));
  long long fp = r.request(headerBuffer({{"Host", "a"}}), headerBuffer({{"Server", "b"}}));
  EXPECT_EQ(r.req(fp), "");
  EXPECT_EQ(r.rep(fp), "<0 records>");
  EXPECT_EQ(r.ids().count("Server"), 0u);  // response level 1 and no tags: nothing at all
  ASSERT_TRUE(r.run.modify("captureHTTPReqFullFp=2%20ALL;captureHTTPRespFullFp=2%20CONFIGURED;"));
  fp = r.request(headerBuffer({{"Host", "a"}}), headerBuffer({{"Server", "b"}}));
  EXPECT_EQ(r.req(fp), "<0 records>");
  EXPECT_EQ(r.rep(fp), "200,");
  EXPECT_EQ(getHttpReqCaptureLevel(), 2);
  EXPECT_EQ(getHttpRespCaptureLevel(), 2);
}

TEST(HttpCapture, DotNetWritesNoRecordForStatusMinusOne) {
  CaptureRun r("dotnet");
  ASSERT_TRUE(r.start(kLevels));
  long long fp = r.request(headerBuffer({{"Host", "a"}}), headerBuffer({{"Server", "b"}}), -1);
  EXPECT_EQ(r.req(fp), "<0 records>");
  EXPECT_EQ(r.rep(fp), "<0 records>");
  fp = r.request(headerBuffer({{"Host", "a"}}), headerBuffer({{"Server", "b"}}), 200);
  EXPECT_EQ(r.req(fp), r.ids()["Host"] + ":<a>");
  EXPECT_EQ(r.rep(fp), "200," + r.ids()["Server"] + ":<b>");
}

TEST(HttpCapture, StatusMinusOneIsWrittenForOtherAgents) {
  CaptureRun r;
  ASSERT_TRUE(r.start(kLevels));
  long long fp = r.request("", headerBuffer({{"Server", "b"}}), -1);
  EXPECT_EQ(r.rep(fp), "-1," + r.ids()["Server"] + ":<b>");
}

// The header list file served over a websocket gives the ids the capture uses.
TEST(HttpCapture, HeaderListFileOverAWebsocket) {
  CaptureRun r(qxtest::CollectorTransport::Ws);
  qxtest::FileService files(r.run.collector());
  files.serveFile("qxHttpHdrCaptureFileList", "# ids of the tier\nX-Tier|Req|\n");
  ASSERT_TRUE(r.start(std::string(kLevels) + "qxHttpHdrCaptureFileList=" + files.valueFor("qxHttpHdrCaptureFileList") + ";"));
  EXPECT_EQ(files.requestCount("qxHttpHdrCaptureFileList"), 1u);
  long long fp = r.request(headerBuffer({{"X-Tier", "t1"}, {"Host", "h"}}), "");
  // The file came before the data connection: its id is announced once the connection is up.
  EXPECT_EQ(r.ids()["X-Tier"], "1");
  const std::string bytes = r.run.dataBytes();
  EXPECT_LT(bytes.find("\n6,X-Tier,1\n"), bytes.find("\n12,"));
  EXPECT_EQ(r.req(fp), "1:<t1>|" + r.ids()["Host"] + ":<h>");
  EXPECT_EQ(r.ids()["Host"], "2");
}

// Hosts capture while the run starts: the ids the list file gave before the data connection reach the
// collector ahead of every record 12 that uses them, also the records the pool took before they were announced.
TEST(HttpCapture, FileIdsPrecedeTheirRecordsOnANewDataConnection) {
  CaptureRun r;
  qxtest::FileService files(r.run.collector());
  files.serveFile("qxHttpHdrCaptureFileList", "X-Tier|Req|\n");
  std::atomic<bool> capturing{true};
  std::vector<std::thread> hosts;
  for (int i = 0; i < 4; ++i)
    hosts.emplace_back([&] {
      while (capturing.load()) {
        qxBTHandle h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, nullptr);
        sdk_httpReqRespWrapper(h, "X-Tier$t1\x7f", "req", 200);
        qx_bt_end(h, 200, 0, nullptr);
      }
    });
  const bool started =
      r.start(std::string(kLevels) + "qxHttpHdrCaptureFileList=" + files.valueFor("qxHttpHdrCaptureFileList") + ";");
  const bool captured = r.run.waitForData(0, "\n12,");
  capturing = false;
  for (std::thread& t : hosts) t.join();
  ASSERT_TRUE(started);
  ASSERT_TRUE(captured);
  const std::string bytes = r.run.dataBytes();
  const size_t announced = bytes.find("\n6,X-Tier,1\n");
  ASSERT_NE(announced, std::string::npos);
  EXPECT_LT(announced, bytes.find("\n12,"));
}

// Every id that a record 12 or 13 uses, before that record, was announced by a record 6 on the connection.
// `checked` counts the records 12 and 13 seen.
std::string idsUsedBeforeTheirRecord6(const std::string& bytes, int* checked) {
  std::set<std::string> announced;
  for (const std::string& line : qxtest::splitLines(bytes)) {
    if (line.rfind("6,", 0) == 0) announced.insert(line.substr(line.rfind(',') + 1));
    const bool request = line.rfind("12,", 0) == 0;
    if (!request && line.rfind("13,", 0) != 0) continue;
    ++*checked;
    size_t items = line.find(',', line.find(',') + 1) + 1;  // past the record number and flowpath id
    if (!request) items = line.find(',', items) + 1;        // and the status
    std::string rest = line.substr(items);
    for (size_t start = 0; start < rest.size();) {
      size_t bar = rest.find('|', start);
      const std::string item = rest.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
      start = bar == std::string::npos ? rest.size() : bar + 1;
      const size_t colon = item.find(':');
      if (colon == std::string::npos) return "no item: " + line;
      if (!announced.count(item.substr(0, colon))) return "name id unannounced: " + line;
      const std::string value = item.substr(colon + 1);
      if (!value.empty() && value[0] != '<' && !announced.count(value)) return "value id unannounced: " + line;
    }
  }
  return "";
}

// Hosts capture and resolve tags while the control side switches the name lists, empties the dictionary,
// reloads the list file, marks values as ids and replaces the tag definitions: no capture reads what a
// change frees, and every record's ids were announced before it.
TEST(HttpCapture, CapturesWhileListsDictionaryFileAndTagsChange) {
  CaptureRun r;
  ASSERT_TRUE(r.start(kLevels));
  std::atomic<bool> capturing{true};
  std::atomic<long long> captures{0};
  std::vector<std::thread> hosts;
  const std::string req = headerBuffer({{"Host", "shop"}, {"X-Tier", "t1"}, {"X-Tenant", "acme"}});
  const std::string rep = headerBuffer({{"X-Tenant", "acme"}, {"Server", "edge"}});
  for (int i = 0; i < 4; ++i)
    hosts.emplace_back([&] {
      while (capturing.load()) {
        qxBTHandle h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, nullptr);
        sdk_httpReqRespWrapper(h, req.c_str(), "req", 200);
        sdk_httpReqRespWrapper(h, rep.c_str(), "rep", 200);
        if (QXPerThreadData_t* s = qxAcquireState(h)) {
          if (s->tlBTObj) {
            resolveInlineTag(s, s->tlBTObj->bt_id);
            for (const BTTagArray* e = qxResolvedTags(s, s->tlBTObj->bt_id); e; e = e->next)
              if (e->resolvedValue) EXPECT_NE(e->key, nullptr);
          }
          qxReleaseState(s);
        }
        qx_bt_end(h, 200, 0, nullptr);
        captures.fetch_add(1);
      }
    });
  for (int round = 0; round < 40; ++round) {
    const std::string n = std::to_string(round);
    setHttpReqRespCaptureSettings(round % 2 ? "3%20Host,X-Tier,X-Tenant" : "3%20ALL", "captureHTTPReqFullFp", 0);
    setHttpReqRespCaptureSettings(round % 2 ? "2%20ALL" : "2%20X-Tenant,Server", "captureHTTPRespFullFp", 0);
    if (round % 5 == 0) free_HttpHashMapNode();
    setHttpHashMapNode(("X-Tier|Req|\nX-File-" + n + "|Req|\n").c_str());
    sethdrListForValueAsId(round % 3 ? "X-Tenant" : "X-Tenant,Host", "hdrListForValueAsId", 0);
    qxReplaceGlobalTags(std::string("G%202%20X-Tier&I%200%20v" + n).data());
    qxReplaceBTTagLists({{2, "T%202%20X-Tenant"}, {3, round % 2 ? "-" : "U%203%20Server"}});
    if (round % 7 == 0) freeTagDefinitions();
    // Each change meets captures: the next waits for some.
    const long long seen = captures.load();
    qxtest::waitFor([&] { return captures.load() > seen + 4; });
  }
  capturing = false;
  for (std::thread& t : hosts) t.join();
  EXPECT_GT(captures.load(), 40);
  r.request(req, rep);  // its record 4 comes after every record before it
  int checked = 0;
  EXPECT_EQ(idsUsedBeforeTheirRecord6(r.run.dataBytes(), &checked), "");
  EXPECT_GT(checked, 40);
}

}  // namespace
