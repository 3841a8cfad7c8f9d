// The profile and the entry-point file applied to the method table.
#include "QXInstrumentationFiles.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

#include <string>
#include <vector>

#include "QXFileBasedKeywords.h"
#include "QXMethodManager.h"
#include "flowpath/QXFlowpathGenerator.h"
#include "qx_agent.h"
#include "qxcore.h"
#include "qxlb_mem_pool.h"
#include "support/agent_fixture.h"
#include "support/data_records.h"
#include "support/tracing_fixture.h"
#include "QXCallMonitor.h"

using qxtest::StartedAgent;

namespace {

const methodPropProperties* find(const char* name) {
  return getMethodPropFromMethodName(name, QXProxyInstance->methodHashMapNode.load());
}

std::string argsOf(const methodPropProperties* r) {
  std::string out;
  for (unsigned i = 0; i < r->methodArgsListCount; ++i) {
    const methodArgList_t& a = r->methodArgList[i];
    out += std::string(a.type ? a.type : "-") + ":" + (a.argName ? a.argName : "-") + ";";
  }
  return out;
}

}  // namespace

TEST(InstrumentationProfile, FixtureLines) {
  StartedAgent agent;
  QXProxyInstance->methodIDGlobal = 100;
  const std::string longLine = "m|Long|" + std::string(2000, 'x') + "|0|0\n";
  const std::string profile =
      "# a comment|x|y|0|0\n"
      "\rcarriage|x|y|0|0\n"
      "shop|com.shop.Cart|add(int qty;String sku) void|0|1\n"
      "|Iter|MoveNext|0|0\n"
      "mod|Iter2|MoveNext|0|0\n"
      "m|OnlyClass||0|0\n"
      "m|a.B|crlf|2|4\r\n"
      "m|a.B|three|0\n"
      "m|a.B|range|0|99\n" +
      longLine +
      "m|a.B|async|0|0|1\n"
      "m|a.B|empty()|0|0\n"
      "shop|com.shop.Cart|add(int qty;String sku) void|0|1\n";
  setMethodHashMapNode(profile.c_str());
  const methodPropProperties* add = find("com.shop.Cart.add");
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add->methodId, 100);
  EXPECT_STREQ(add->methodRetType, "void");
  EXPECT_EQ(argsOf(add), "int:qty;String:sku;");
  EXPECT_STREQ(add->moduleName, "shop");
  EXPECT_EQ(add->isEntryPoint, 1);
  EXPECT_EQ(add->instrumentationProp, 2);  // listed twice: the second line finds it
  EXPECT_EQ(find("Iter.MoveNext")->methodId, 101);
  EXPECT_EQ(find("mod.Iter2.MoveNext")->methodId, 102);
  EXPECT_EQ(find("OnlyClass")->methodId, 103);
  const methodPropProperties* crlf = find("a.B.crlf");
  ASSERT_NE(crlf, nullptr);
  EXPECT_EQ(crlf->isEntryPoint, 4);  // the carriage return is not part of the last field
  EXPECT_EQ(crlf->callOutValue, 2);
  EXPECT_EQ(find("a.B.three"), nullptr);
  EXPECT_EQ(find("a.B.range"), nullptr);
  EXPECT_EQ(find(("Long." + std::string(2000, 'x')).c_str()), nullptr);
  EXPECT_EQ(find("a.B.async")->isAsyncCall, 1);
  const methodPropProperties* empty = find("a.B.empty");
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty->methodRetType, "");
  EXPECT_EQ(empty->methodArgsListCount, 0u);
  // Start-up: the database backend and the request's method take the next two ids.
  EXPECT_EQ(find("DB_SQLDB")->methodId, 107);
  EXPECT_EQ(find("DB_SQLDB")->type, 2);
  EXPECT_EQ(find(QX_DEFAULT_METHOD_NAME)->methodId, 108);
  EXPECT_EQ(QXProxyInstance->methodHashMapNode.load()->type, 1);
  EXPECT_NE(agent.traceText().find("Instrumentation profile: 1 line(s) longer than 1023 characters and 1 line(s) with "
                                   "numbers out of range were skipped"),
            std::string::npos);
}

// A new profile is a new version: the one before is not changed, listed methods keep their ids,
// the others stay with the mark of a method the profile no longer lists.
TEST(InstrumentationProfile, NewVersionKeepsIds) {
  StartedAgent agent;
  setMethodHashMapNode("m|A|a|0|0\nm|A|b|0|1\n");
  qxtest::HeldMethodVersion held;
  node_t* first = held.node;
  const int a = find("A.a")->methodId;
  QXProxyInstance->isRunTime = 1;
  setMethodHashMapNode("m|A|a|0|0\nm|A|c|0|0\n");
  QXProxyInstance->isRunTime = 0;
  EXPECT_NE(QXProxyInstance->methodHashMapNode.load(), first);
  EXPECT_EQ(find("A.a")->methodId, a);
  EXPECT_EQ(find("A.b")->instrumentationProp, 1);  // an entry point keeps its marks
  EXPECT_EQ(getMethodPropFromMethodName("A.c", first), nullptr);
  EXPECT_EQ(getMethodPropFromMethodName("A.a", first)->instrumentationProp, 1);
  EXPECT_EQ(find("A.a")->instrumentationProp, 2);
}

namespace {

struct TypeCase {
  const char* word;
  int type;
  int callout;
  int bits;
};

constexpr TypeCase kTypes[] = {
    {"HTTP_CALLOUT", 1, 3, 2},       {"SQL_CALLOUT", 2, 10, 2},      {"RABBITMQ_CALLOUT", 27, 27, 2},
    {"REDIS", 2, 16, 2},             {"MONGO_DB", 2, 15, 2},         {"ORACLE", 2, 17, 2},
    {"MYSQL_CALLOUT", 2, 18, 2},     {"PG", 2, 19, 2},               {"MEMCACHED", 2, 20, 2},
    {"ODBC", 2, 21, 2},              {"CASSANDRA", 2, 22, 2},        {"SQLITE", 2, 23, 2},
    {"DB2_CALLOUT", 2, 24, 2},       {"FIREBIRD", 2, 25, 2},         {"COUCHBASE_DB", 2, 6, 2},
    {"CUSTOM_LOG", 'S', 'S', 2},     {"EXCEPTION_CALLOUT", 0, 7, 2}, {"HTTP_ENTRY", 0, 1, 0},
    {"TX_EXIT", 0, 4, 0},            {"ASYNC_CALL", 0, 5, 0},        {"CUSTOM_ENTRY", 0, 6, 0},
    {"NO_SUCH_WORD", 0, 0, 0},       {"CUSTOM_CALLOUT:Pay", 6, 8, 8},
};

}  // namespace

TEST(EntryPointFile, EveryTypeWord) {
  StartedAgent agent;
  std::string file;
  for (const TypeCase& c : kTypes) file += std::string("mod|T.") + c.word + "|" + c.word + "|\n";
  file += "mod|T.log3|CUSTOM_LOG:3|1\r\n";
  file += "mod|T.skip|HTTP_CALLOUT|0\n";
  file += "mod|store.Cart.pay(int:amount;String:cur) void|HTTP_CALLOUT|1\n";
  parseEntryFile(file.c_str());
  for (const TypeCase& c : kTypes) {
    const methodPropProperties* r = find((std::string("T.") + c.word).c_str());
    ASSERT_NE(r, nullptr) << c.word;
    EXPECT_EQ(r->type, c.type) << c.word;
    EXPECT_EQ(r->callOutValue, c.callout) << c.word;
    EXPECT_EQ(r->isEntryPoint, c.bits) << c.word;
  }
  EXPECT_EQ(find("T.CUSTOM_LOG")->methodArgIndex, 1);
  const methodPropProperties* log3 = find("T.log3");
  EXPECT_EQ(log3->methodArgIndex, 3);
  EXPECT_EQ(log3->isEntryPoint, 3);  // "1" before a carriage return is the entry-point flag
  EXPECT_EQ(find("T.skip"), nullptr);
  const methodPropProperties* callout = find("T.CUSTOM_CALLOUT:Pay");
  const methodPropProperties* backend = find("CUSTOM_Pay");
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(callout->customCalloutptr, backend);
  EXPECT_EQ(backend->methodId, callout->methodId + 1);
  EXPECT_EQ(backend->type, 6);
  const methodPropProperties* pay = find("store.Cart.pay");
  ASSERT_NE(pay, nullptr);
  EXPECT_EQ(argsOf(pay), "int:amount;String:cur;");
  EXPECT_STREQ(pay->methodRetType, "void");
  EXPECT_EQ(pay->isEntryPoint, 3);
  ASSERT_NE(find("DB_SQLDB"), nullptr);
  EXPECT_EQ(find("DB_SQLDB")->callOutValue, 10);
}

// A second file replaces the callout marks of the first, on a new version.
TEST(EntryPointFile, SecondFileReMarks) {
  StartedAgent agent;
  parseEntryFile("m|a.B.c|HTTP_CALLOUT|1\n");
  qxtest::HeldMethodVersion held;
  node_t* first = held.node;
  parseEntryFile("m|a.B.c|HTTP_CALLOUT|0\n");
  EXPECT_NE(QXProxyInstance->methodHashMapNode.load(), first);
  EXPECT_EQ(find("a.B.c")->callOutValue, 0);
  EXPECT_EQ(find("a.B.c")->isEntryPoint, 1);  // entry-point marks stay
  EXPECT_EQ(getMethodPropFromMethodName("a.B.c", first)->callOutValue, 3);
}

// A name that a traced method files while it still reads a replaced version lands in the current
// one, with one id however often it is met.
TEST(InstrumentationProfile, NameFiledDuringAnApplicationLandsInTheCurrentVersion) {
  StartedAgent agent;
  setMethodHashMapNode("m|A|a|0|0\n");
  qxtest::HeldMethodVersion held;
  node_t* pinned = held.node;
  setMethodHashMapNode("m|A|b|0|0\n");
  methodPropProperties* first = searchAndUpdateMethodHashMap("New.name", pinned, 0, 0, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(find("New.name"), first);
  EXPECT_EQ(searchAndUpdateMethodHashMap("New.name", pinned, 0, 0, 0), first);
  EXPECT_EQ(getMethodPropFromMethodName("New.name", pinned), nullptr);  // a published version is not written
}

// The host keeps the descriptor it was handed and passes it on later calls. After the version it came
// from is replaced and freed, the descriptor and the custom callout it points to are still read.
TEST(EntryPointFile, AHostKeptDescriptorOutlivesItsVersion) {
  qxtest::TracingAgent agent;
  parseEntryFile("mod|T.pay|CUSTOM_CALLOUT:Pay|1\n");
  auto traced = [](void* descriptor) {
    qxBTHandle h = qx_bt_begin("/pay", nullptr, nullptr, nullptr, nullptr, nullptr);
    QXPerThreadData_t* s = qxAcquireState(h);
    void* d = qxMethodEntry(descriptor, s, "T.pay", "/pay", nullptr, 0, nullptr, nullptr, 0, nullptr);
    void* e = qxMethodExit(d, s, "T.pay", 0, 200, nullptr, 0, 0, 1, nullptr, 1, nullptr, 0, nullptr);
    qxReleaseState(s);
    qx_bt_end(h, 200, 0, nullptr);
    return e;
  };
  auto* kept = static_cast<methodPropProperties*>(traced(nullptr));
  ASSERT_NE(kept, nullptr);
  parseEntryFile("mod|T.other|HTTP_CALLOUT|1\n");
  parseEntryFile("mod|T.third|HTTP_CALLOUT|1\n");
  EXPECT_EQ(qxKeptReplacedMethodVersions(), 0u);
  EXPECT_EQ(traced(kept), kept);
  ASSERT_NE(kept->customCalloutptr, nullptr);
  EXPECT_STREQ(kept->customCalloutptr->methodName, "CUSTOM_Pay");
  EXPECT_NE(find("T.pay"), kept);  // the current version has a copy of its own
}

TEST(MethodMonitorList, MarksAliasesNewIdsAndWithdrawal) {
  StartedAgent agent;
  QXProxyInstance->methodIDGlobal = 200;
  QXProxyInstance->server.doNotDumpMetaData = 1;
  QXProxyInstance->isRunTime = 0;
  parseEntryFile("m|com.shop.Cart.pay|HTTP_CALLOUT|1\n");
  const methodPropProperties* callout = find("com.shop.Cart.pay");
  ASSERT_NE(callout, nullptr);
  const int calloutBits = callout->isEntryPoint;
  const int calloutType = callout->type;
  const char* list =
      "# comment|a|b|\n"
      "app|Pay|com.shop.Cart.pay|\n"
      "app|List|com.shop.Cart.list|rest\n"
      "app|Two|com.shop.Cart.two\n"  // two separators only
      "app||com.shop.Cart.empty|\n"
      "app|List2|com.shop.Cart.list|\n";
  parseMethodMonitor(list);
  const methodPropProperties* pay = find("com.shop.Cart.pay");
  EXPECT_EQ(pay->isEntryPoint, calloutBits | 4);
  EXPECT_EQ(pay->type, calloutType);
  EXPECT_STREQ(pay->aliasMethodName, "Pay");
  const methodPropProperties* listed = find("com.shop.Cart.list");
  ASSERT_NE(listed, nullptr);
  const int listId = listed->methodId;
  EXPECT_EQ(listed->isEntryPoint, 4);
  EXPECT_EQ(listed->type, 5);
  EXPECT_STREQ(listed->aliasMethodName, "List2");  // the last line wins
  EXPECT_STREQ(listed->moduleName, "app");
  EXPECT_EQ(listed->usedFlag, 0);  // not announced at start-up with doNotDumpMetaData
  EXPECT_EQ(find("com.shop.Cart.two"), nullptr);
  EXPECT_STREQ(find("com.shop.Cart.empty")->aliasMethodName, "");
  const QXCallAggregate& agg = QXProxyInstance->QXMethodMonitor.aggMethodData;
  ASSERT_GT(agg.aggDataArraySize, listId);
  EXPECT_EQ(agg.slots[listId].mpp, listed);
  // A list without a method clears its mark; the same list again marks it without new ids.
  parseMethodMonitor("app|Pay|com.shop.Cart.pay|\n");
  EXPECT_EQ(find("com.shop.Cart.list")->isEntryPoint & 4, 0);
  const int next = QXProxyInstance->methodIDGlobal;
  parseMethodMonitor(list);
  EXPECT_EQ(find("com.shop.Cart.list")->isEntryPoint & 4, 4);
  EXPECT_EQ(find("com.shop.Cart.list")->methodId, listId);
  EXPECT_EQ(QXProxyInstance->methodIDGlobal, next);
  // Withdrawn by "NA".
  handleFileBasedKeyword("NA", "qxMethodMonFile", 7);
  EXPECT_EQ(find("com.shop.Cart.pay")->isEntryPoint & 4, 0);

  // A modify command's list announces its new methods with record 5, doNotDumpMetaData or not;
  // the methods it lists again are not announced twice.
  qxtest::DataRecordCapture capture;
  QXProxyInstance->isRunTime = 1;
  QXProxyInstance->QXBCISetting.data_thread_running = 1;
  QXProxyInstance->server.testRunRunning = 1;
  const int newId = QXProxyInstance->methodIDGlobal;
  parseMethodMonitor("app|Pay|com.shop.Cart.pay|\napp|Ship|com.shop.Cart.ship|\n");
  QXProxyInstance->server.testRunRunning = 0;
  QXProxyInstance->QXBCISetting.data_thread_running = 0;
  QXProxyInstance->isRunTime = 0;
  const methodPropProperties* ship = find("com.shop.Cart.ship");
  ASSERT_NE(ship, nullptr);
  EXPECT_EQ(ship->methodId, newId);
  EXPECT_EQ(ship->usedFlag, 1);
  EXPECT_STREQ(ship->aliasMethodName, "Ship");
  EXPECT_EQ(capture.recordsOf(5), std::vector<std::string>{"5,com.shop.Cart.ship," + std::to_string(newId) + "\n"});
  EXPECT_EQ(QXProxyInstance->QXMethodMonitor.aggMethodData.slots[newId].mpp, ship);
}

// Methods the entry-point file marks as callouts are counted by the backend monitor under their own
// record, whether the file finds them already in the table or makes them.
TEST(EntryPointFile, CalloutsGetABackendSlot) {
  StartedAgent agent;
  setMethodHashMapNode("m|shop.Cart|pay|0|0\n");
  parseEntryFile(
      "m|shop.Cart.pay|HTTP_CALLOUT|1\n"
      "m|shop.Cache.get|REDIS|1\n"
      "m|shop.Db.query|SQL_CALLOUT|1\n"
      "m|shop.Cart.list|HTTP_ENTRY|1\n");
  const QXCallAggregate& agg = QXProxyInstance->QXBackendMonitor.aggIPData;
  for (const char* name : {"shop.Cart.pay", "shop.Cache.get", "shop.Db.query"}) {
    const methodPropProperties* r = find(name);
    ASSERT_NE(r, nullptr) << name;
    ASSERT_GT(agg.aggDataArraySize, r->methodId) << name;
    EXPECT_EQ(agg.slots[r->methodId].mpp, r) << name;
  }
  const methodPropProperties* entry = find("shop.Cart.list");
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->methodId >= agg.aggDataArraySize || agg.slots[entry->methodId].mpp != entry);
}

// The second profile reader files every listed line as a new record under its key as written.
TEST(InstrumentationProfile, SecondReaderFilesNewRecords) {
  StartedAgent agent;
  setMethodHashMapNode("m|a.B|kept|0|0\n");
  const methodPropProperties* before = find("a.B.kept");
  ASSERT_NE(before, nullptr);
  const int beforeId = before->methodId;  // the version it lies in is freed once replaced
  const int firstId = QXProxyInstance->methodIDGlobal;
  EXPECT_EQ(readInstrProfFile(nullptr,
                              "m|a.B|kept|0|0\n"
                              "m|a.B|call(int x) void|3|2|1\n"
                              "m|a.B|pay|8|8|Pay\n"
                              "m|a.B|watched|0|4\n"
                              "# skipped|a|b|0|0\n"),
            0);
  const methodPropProperties* kept = find("a.B.kept");
  ASSERT_NE(kept, nullptr);
  EXPECT_NE(kept->methodId, beforeId);  // a new record in place of the one it had
  EXPECT_EQ(kept->methodId, firstId);
  EXPECT_EQ(kept->instrumentationProp, 0);
  const methodPropProperties* call = find("a.B.call(int x) void");
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->type, 1);
  EXPECT_EQ(call->callOutValue, 3);
  EXPECT_EQ(call->methodArgsListCount, 0u);
  const QXCallAggregate& backends = QXProxyInstance->QXBackendMonitor.aggIPData;
  ASSERT_GT(backends.aggDataArraySize, call->methodId);
  EXPECT_EQ(backends.slots[call->methodId].mpp, call);
  const methodPropProperties* pay = find("a.B.pay");
  ASSERT_NE(pay, nullptr);
  EXPECT_STREQ(pay->customCalloutName, "Pay");
  const methodPropProperties* payBackend = find("Pay");
  ASSERT_NE(payBackend, nullptr);
  EXPECT_EQ(pay->customCalloutptr, payBackend);
  ASSERT_GT(backends.aggDataArraySize, payBackend->methodId);
  EXPECT_EQ(backends.slots[payBackend->methodId].mpp, payBackend);
  const methodPropProperties* watched = find("a.B.watched");
  ASSERT_NE(watched, nullptr);
  const QXCallAggregate& methods = QXProxyInstance->QXMethodMonitor.aggMethodData;
  ASSERT_GT(methods.aggDataArraySize, watched->methodId);
  EXPECT_EQ(methods.slots[watched->methodId].mpp, watched);
  // Then a new database backend record, bound and named by dbBackendId, and a new request method.
  const methodPropProperties* db = find("DB_SQLDB");
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->type, 0);
  EXPECT_EQ(QXProxyInstance->dbBackendId, db->methodId);
  ASSERT_GT(backends.aggDataArraySize, db->methodId);
  EXPECT_EQ(backends.slots[db->methodId].mpp, db);
  const methodPropProperties* def = find(QX_DEFAULT_METHOD_NAME);
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(QXProxyInstance->DefaultMethod, def);
  EXPECT_EQ(def->methodId, db->methodId + 1);
}

// The start-up records name the database backend's id.
TEST(InstrumentationProfile, StartUpNamesTheDatabaseBackendId) {
  StartedAgent agent;
  setMethodHashMapNode("m|a.B|c|0|0\n");
  ASSERT_NE(find("DB_SQLDB"), nullptr);
  EXPECT_EQ(QXProxyInstance->dbBackendId, find("DB_SQLDB")->methodId);
}

namespace {

// Binds a unix socket at `path`: a file that is there and cannot be opened.
struct SocketFile {
  int fd = -1;
  explicit SocketFile(const std::string& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "bind " << path;
  }
  ~SocketFile() { ::close(fd); }
};

}  // namespace

// The saved copies are read back: missing, not to be opened, or applied.
TEST(SavedCopies, ReadBackOrTold) {
  StartedAgent agent;
  QXProxyInstance->QXSys.controlTraceLevel = 1;
  const std::string home = QXProxyInstance->QXSys.qxHomePath;
  EXPECT_EQ(readingFileInstrProfile(), 1);
  EXPECT_EQ(readingEntryPointfile(), 1);
  std::string trace = agent.traceText();
  EXPECT_NE(trace.find(home + "/instrProfile.txt is not present, so returning"), std::string::npos);
  EXPECT_NE(trace.find(home + "/entryPointFile.txt is not present, so returning"), std::string::npos);
  {
    SocketFile profile(home + "/instrProfile.txt");
    SocketFile entries(home + "/entryPointFile.txt");
    EXPECT_EQ(readingFileInstrProfile(), 1);
    EXPECT_EQ(readingEntryPointfile(), 1);
    trace = agent.traceText();
    EXPECT_NE(trace.find("Error in opening '" + home + "/instrProfile.txt' file, so returning"), std::string::npos);
    EXPECT_NE(trace.find("Error in opening '" + home + "/entryPointFile.txt' file, so returning"), std::string::npos);
  }
  ::unlink((home + "/instrProfile.txt").c_str());
  ::unlink((home + "/entryPointFile.txt").c_str());
  makingFileOfInstrMethod("m|saved.Prof|one|0|0\n");
  makingFileOfEntryPoint("m|saved.Entry.two|HTTP_CALLOUT|1");
  EXPECT_EQ(readingFileInstrProfile(), 0);
  EXPECT_EQ(readingEntryPointfile(), 0);
  EXPECT_NE(find("saved.Prof.one"), nullptr);
  ASSERT_NE(find("saved.Entry.two"), nullptr);
  EXPECT_EQ(find("saved.Entry.two")->isEntryPoint, 3);
  trace = agent.traceText();
  EXPECT_NE(trace.find(home + "/instrProfile.txt is present, after read instrfile"), std::string::npos);
  EXPECT_NE(trace.find(home + "/entryPointFile.txt is present, after read instrfile"), std::string::npos);
}
