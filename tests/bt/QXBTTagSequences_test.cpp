// BT tag sequences: the sequence text of a transaction's resolved tags, the tag map and record 112,
// the rows 74 per BT and sequence, and child CPU time.
#include "bt/QXBTTagSequences.h"

#include <apr_hash.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QXInstance.h"
#include "QXMonitorCommon.h"
#include "QXReportBuffer.h"
#include "bt/QXBTManager.h"
#include "bt/QXBTMonitor.h"
#include "bt/QXBTTags.h"
#include "flowpath/QXFlowpathGenerator.h"
#include "flowpath/QXPerThreadData.h"
#include "qx_agent.h"
#include "qxbt/QXBTObject.h"
#include "qxcore.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mem_pool.h"
#include "support/auto_sensor.h"
#include "support/monitor_state.h"
#include "support/tracing_fixture.h"

using namespace qxtest;

namespace {

using Tags = std::vector<std::pair<std::string, std::string>>;

// Puts resolved tags into the state's list of the BT as resolution does, values uncut.
void resolve(QXPerThreadData_t* s, int bt, const Tags& tags) {
  QXMonitorDataModel* model = s->tlMonitorDataModel;
  ASSERT_LT(bt, model->currentSizeOfBTPerThreadArray);
  QXMutexGuard holding(model->lockForBT);
  auto** head = reinterpret_cast<BTTagArray**>(&model->btPerThreadArray[bt]);
  while (*head) head = &(*head)->next;
  for (const auto& [key, value] : tags) {
    BTTagArray* e = *reinterpret_cast<BTTagArray**>(&model->btPerThreadArray[bt]);
    while (e && key != e->key) e = e->next;
    if (!e) {
      e = static_cast<BTTagArray*>(std::calloc(1, sizeof(BTTagArray)));
      e->key = strdup(key.c_str());
      e->type = namespace_http_request_headers;
      *head = e;
      head = &e->next;
    }
    std::free(e->resolvedValue);
    e->resolvedValue = strdup(value.c_str());
  }
}

struct TagSequenceTest : ::testing::Test {
  TracingAgent tracing;
  QXProxyInstance_t* app = qxCurrentInstance();
  long long nextFlowpath = 1000;

  void SetUp() override {
    setMonitorIdentity("T", "S", "A", 3, 4, 5);
    app->QXSettings.qxVectorSeperator = '>';
    app->QXSys.enableTagsSupport = 1;
    createVectorPrefix(&app->QXBTMonitor);
  }

  // One finished normal transaction of the BT carrying the tags.
  void endTagged(MonitorTestState& state, BTObject* bt, const Tags& tags, long long duration = 10) {
    state.s->flowpathInstance = ++nextFlowpath;
    resolve(state.s.get(), bt->bt_id, tags);
    state.end(bt, 10, duration);
  }

  std::vector<std::string> report() {
    std::vector<char> buf(QX_REPORT_BUFFER_SIZE);
    int len = 0;
    generateAndDumpBTMonitoringRecord(buf.data(), &len);
    std::vector<std::string> lines;
    std::istringstream in(std::string(buf.data(), static_cast<size_t>(len)));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

// The header of a row 74 up to its body, and its count.
std::string headOf(const std::string& row) { return row.substr(0, row.rfind('|') + 1); }
std::string countOf(const std::string& row) { return bodyOf74(row).at(4); }
// "<row id>:<name>" of a row 74.
std::string rowKey(const std::string& row) {
  size_t colon = row.find(':');
  size_t from = row.rfind('|', colon) + 1;
  return row.substr(from, row.find('|', colon) - from);
}

TEST_F(TagSequenceTest, SequenceTextCases) {
  BTObject* bt = updateBTObject(std::string("/json").data());
  Tags many;
  for (int i = 0; i < 200; ++i) many.push_back({"k" + std::to_string(1000 + i), "v"});
  std::string first128 = "{";
  for (int i = 0; i < 128; ++i) first128 += (i ? ",\"k" : "\"k") + std::to_string(1000 + i) + "\":\"v\"";
  first128 += "}";
  struct Case {
    const char* what;
    Tags tags;
    const char* want;  // null: no sequence
  };
  const Case cases[] = {
      {"separators become _", {{"a b", "x y:z,w"}}, "{\"a_b\":\"x_y_z_w\"}"},
      {"keys in order", {{"b", "2"}, {"a", "1"}}, "{\"a\":\"1\",\"b\":\"2\"}"},
      {"a prefix keeps its place", {{"ab", "2"}, {"a", "1"}}, "{\"ab\":\"2\",\"a\":\"1\"}"},
      {"non-ASCII kept", {{"city", "Zürich"}}, "{\"city\":\"Zürich\"}"},
      {"line breaks leave the value", {{"k", "one\ntwo\r"}}, "{\"k\":\"onetwo\"}"},
      {"a line break in a key is escaped", {{"k\nq", "v"}}, "{\"k\\nq\":\"v\"}"},
      {"empty values only", {{"k", ""}}, "{\"k\":\"\"}"},
      {"no tags", {}, nullptr},
      {"200 tags give the first 128", many, first128.c_str()},
  };
  for (const Case& c : cases) {
    MonitorTestState state(100);
    resolve(state.s.get(), bt->bt_id, c.tags);
    BTTagSeqArray* e = get_json_bt_per_thread(state.s.get(), bt->bt_id);
    if (!c.want) {
      EXPECT_EQ(e, nullptr) << c.what;
      continue;
    }
    ASSERT_NE(e, nullptr) << c.what;
    EXPECT_STREQ(e->tagSeq, c.want) << c.what;
    EXPECT_EQ(std::strchr(e->tagSeq, '\n'), nullptr) << c.what;
    std::free(e->tagSeq);
    std::free(e);
  }
}

TEST_F(TagSequenceTest, EqualTagsShareOneIdAndTheTextTravelsInTheFirstRowOnly) {
  BTObject* cart = updateBTObject(std::string("/cart").data());
  BTObject* pay = updateBTObject(std::string("/pay").data());
  MonitorTestState a(201), b(202);
  const Tags tags = {{"region", "eu"}, {"plan", "gold"}};
  endTagged(a, cart, tags, 10);
  EXPECT_EQ(getTagIdPerThread(a.s.get()), 4);
  endTagged(b, cart, {{"plan", "gold"}, {"region", "eu"}}, 30);  // same pairs, other order
  endTagged(b, pay, tags, 50);
  EXPECT_EQ(getTagIdPerThread(b.s.get()), 4);

  const std::string seq = "{\"plan\":\"gold\",\"region\":\"eu\"}";
  EXPECT_EQ(pendingRecords({112}), std::vector<std::string>{"112,4," + seq + "\n"});

  // Dense indices in order of first appearance: cart-4, cart, pay-4, pay.
  std::vector<std::string> rows = report();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(headOf(rows[0]), "74,3|5|2:T>S>A>/cart||");
  EXPECT_EQ(headOf(rows[1]), "74,3|5|4:T>S>A>/pay||");
  EXPECT_EQ(headOf(rows[2]), "74,3|5|1:T>S>A>/cart|" + seq + "|");
  EXPECT_EQ(headOf(rows[3]), "74,3|5|3:T>S>A>/pay||");
  EXPECT_EQ(headOf(rows[4]), "74,3|5|0:T>S>A>AllTransactions||");
  const char* counts[] = {"2", "1", "2", "1", "3"};
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(countOf(rows[i]), counts[i]) << rows[i];
  EXPECT_EQ(bodyOf74(rows[2])[1], "20.000000");  // the sequence's own average

  // Idle next interval: the same rows, none with the text again.
  rows = report();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(headOf(rows[2]), "74,3|5|1:T>S>A>/cart||");
  for (const std::string& row : rows) EXPECT_EQ(countOf(row), "0") << row;

  // One entry per tag id in a model's list, holding the latest transaction.
  endTagged(a, cart, tags);
  QXMonitorDataModel* model = a.s->tlMonitorDataModel;
  int entries = 0;
  for (const BTTagSeqArray* e = model->btTagSeqArray[cart->bt_id]; e; e = e->next) ++entries;
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(model->btTagSeqArray[cart->bt_id]->flowpathInstance, a.s->flowpathInstance);
  EXPECT_EQ(pendingRecords({112}).size(), 1u);
}

TEST_F(TagSequenceTest, WithoutResolvedTagsATransactionCountsUnderItsBTOnly) {
  BTObject* bt = updateBTObject(std::string("/plain").data());
  MonitorTestState state(301);
  endTagged(state, bt, {});
  endTagged(state, bt, {{"k", ""}, {"j", ""}});  // values resolve to empty texts: still a sequence
  EXPECT_EQ(pendingRecords({112}), std::vector<std::string>{"112,4,{\"j\":\"\",\"k\":\"\"}\n"});
  std::vector<std::string> rows = report();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(countOf(rows[0]), "2");
  EXPECT_EQ(countOf(rows[1]), "1");
}

TEST_F(TagSequenceTest, ResolvedValuesGoAfterEachTransaction) {
  BTObject* bt = updateBTObject(std::string("/fresh").data());
  MonitorTestState state(401);
  endTagged(state, bt, {{"user", "ann"}});
  state.s->flowpathInstance = ++nextFlowpath;
  state.end(bt, 10, 5);  // nothing resolved again
  EXPECT_EQ(getTagIdPerThread(state.s.get()), -1);
  EXPECT_EQ(pendingRecords({112}).size(), 1u);
}

TEST_F(TagSequenceTest, AFullTagMapCountsNewSequencesUnderTheirBTOnly) {
  for (int i = static_cast<int>(apr_hash_count(app->tagManager.tag_obj_map)); i < QX_TAG_MAP_MAX_ENTRIES; ++i)
    AddDefaultTag(("filler=" + std::to_string(i)).c_str());
  BTObject* bt = updateBTObject(std::string("/full").data());
  MonitorTestState state(501);
  endTagged(state, bt, {{"k", "new"}});
  EXPECT_EQ(getTagIdPerThread(state.s.get()), -1);
  EXPECT_TRUE(pendingRecords({112}).empty());
  std::vector<std::string> rows = report();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(countOf(rows[0]), "1");
}

TEST_F(TagSequenceTest, Record112GoesWholeOrNotAtAll) {
  BTObject* bt = updateBTObject(std::string("/long").data());
  MonitorTestState state(601);
  // {"k":"…"} is 8 characters around the value; the record adds "112,4," and a newline.
  const int longest = QX_TAG_SEQUENCE_RECORD_MAX - 10 - 8;
  endTagged(state, bt, {{"k", std::string(longest, 'v')}});
  std::vector<std::string> sent = pendingRecords({112});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), static_cast<size_t>(6 + longest + 8 + 1));
  EXPECT_EQ(sent[0].back(), '\n');
  endTagged(state, bt, {{"k", std::string(longest + 1, 'v')}});
  EXPECT_EQ(getTagIdPerThread(state.s.get()), -1);
  EXPECT_EQ(pendingRecords({112}).size(), 1u);

  // Its row 74 goes whole too, after what the report buffer held is handed on.
  std::vector<std::string> rows = report();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(headOf(rows[1]).size(), std::string("74,3|5|1:T>S>A>/long||").size() + longest + 8);
  EXPECT_EQ(bodyOf74(rows[1]).size(), 40u);
}

TEST(TagSequenceDrop, ARecordLargerThanAChunkIsDroppedAndCountedAndNotSentAgain) {
  TracingAgent tracing(8, 4096);
  QXProxyInstance_t* app = qxCurrentInstance();
  app->QXSys.enableTagsSupport = 1;
  BTObject* bt = updateBTObject(std::string("/drop").data());
  MonitorTestState state(701);
  const int before = app->QXSys.discardCount.load();
  for (int i = 0; i < 2; ++i) {
    state.s->flowpathInstance = 7000 + i;
    resolve(state.s.get(), bt->bt_id, {{"k", std::string(5000, 'v')}});
    state.end(bt, 10, 1);
    EXPECT_EQ(getTagIdPerThread(state.s.get()), 4);
  }
  EXPECT_EQ(app->QXSys.discardCount.load(), before + 1);
  EXPECT_EQ(pendingPoolBytes().find("112,"), std::string::npos);
}

TEST_F(TagSequenceTest, SearchAndListGrowth) {
  BTObject* bt = updateBTObject(std::string("/search").data());
  MonitorTestState state(801);
  endTagged(state, bt, {{"k", "v"}});
  struct Case {
    int bt, tag, len, want;
  };
  for (Case c : {Case{bt->bt_id, 4, 128, 0}, Case{bt->bt_id, 4, 0, -1}, Case{bt->bt_id, 5, 128, -1},
                 Case{bt->bt_id + 1, 4, 128, -1}})
    EXPECT_EQ(searchBTTag(c.bt, c.tag, c.len), c.want) << c.bt << "-" << c.tag << " " << c.len;

  QXMonitorDataModel* model = state.s->tlMonitorDataModel;
  ASSERT_EQ(model->currentSizeOfBTSeqArray, 128);
  auto* e = static_cast<BTTagSeqArray*>(std::calloc(1, sizeof(BTTagSeqArray)));
  e->tagSeq = strdup("{\"k\":\"w\"}");
  e->tagId = 9;
  QXMutexGuard holding(model->lockForBT);
  insert_tag_per_thread(model, 300, e);
  EXPECT_EQ(model->currentSizeOfBTSeqArray, 512);
  EXPECT_EQ(model->btTagSeqArray[300], e);
}

TEST_F(TagSequenceTest, ChildCpuTimeGoesOnceToTheBTAndOnceToTheTransactionsSequence) {
  BTObject* bt = updateBTObject(std::string("/child").data());
  MonitorTestState state(901);
  endTagged(state, bt, {{"k", "other"}});  // a second entry in the model's list
  state.s->flowpathInstance = ++nextFlowpath;
  resolve(state.s.get(), bt->bt_id, {{"k", "own"}});
  state.s->tlBTObj = bt;
  state.s->tlCategory = 10;
  state.s->tlDuration = 10;
  state.s->tlFpCPUTime = 1000000;
  updateCounterAndDurationForBT(state.s.get());
  qxAddChildCpuTime(state.s.get(), bt->bt_id, 4000000);

  // Rows: the BT (2 transactions), "other" (1, no child time), "own" (1, with it), all.
  std::vector<std::string> rows = report();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(bodyOf74(rows[0])[24], "2.500000");  // (0 + 1 + 4) ms over 2
  EXPECT_EQ(bodyOf74(rows[1])[24], "0.000000");
  EXPECT_EQ(bodyOf74(rows[2])[24], "5.000000");
  EXPECT_EQ(bodyOf74(rows[2])[26], "1.000000");  // the maximum stays the transaction's own
  EXPECT_EQ(bodyOf74(rows[3])[24], "2.500000");

  // Idle interval: the CPU sum shows in no average without transactions.
  qxAddChildCpuTime(state.s.get(), bt->bt_id, 4000000);
  rows = report();
  ASSERT_EQ(rows.size(), 4u);
  for (const std::string& row : rows) EXPECT_EQ(bodyOf74(row)[24], "0.000000") << row;
}

TEST_F(TagSequenceTest, TheExportedChildCpuTimeTakesOnlyALiveHandle) {
  qxBTHandle h = qx_bt_begin("/exported", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  updateChildFPCpuTimeOfBT(nullptr, 2, 0, 0, 1);
  updateChildFPCpuTimeOfBT(h, -1, 0, 0, 1);
  QXPerThreadData_t* s = qxAcquireState(h);
  ASSERT_NE(s, nullptr);
  const int bt = s->tlBTObj->bt_id;
  qxReleaseState(s);
  updateChildFPCpuTimeOfBT(h, bt, 0, 0, 3000000);
  ASSERT_EQ(qx_bt_end(h, 200, 0, nullptr), 0);
  updateChildFPCpuTimeOfBT(h, bt, 0, 0, 1000000000);  // stale: ignored
  std::vector<std::string> rows = report();
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(countOf(rows.back()), "1");
  EXPECT_EQ(bodyOf74(rows.back())[24], "3.000000");
}

TEST_F(TagSequenceTest, EightThreadsCountWhileReportsFold) {
  constexpr int kThreads = 8;
  constexpr int kEach = 300;
  BTObject* bt = updateBTObject(std::string("/busy").data());
  std::vector<std::unique_ptr<MonitorTestState>> states;
  for (int t = 0; t < kThreads; ++t) states.push_back(std::make_unique<MonitorTestState>(1100 + t));
  std::map<std::string, long long> sums;  // "<row id>:<name>" -> count
  auto fold = [&] {
    for (const std::string& row : report()) sums[rowKey(row)] += std::stoll(countOf(row));
  };
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      MonitorTestState& state = *states[static_cast<size_t>(t)];
      for (int i = 0; i < kEach; ++i) {
        state.s->flowpathInstance = (static_cast<long long>(t + 1) << 32) | i;
        resolve(state.s.get(), bt->bt_id, {{"shard", i % 2 ? "odd" : "even"}});
        state.end(bt, 10, 1);
      }
      running.fetch_sub(1);
    });
  while (running.load() > 0) fold();
  for (std::thread& th : threads) th.join();
  fold();
  // Dense indices: busy-4, busy, busy-5.
  EXPECT_EQ(sums["1:T>S>A>/busy"], kThreads * kEach / 2);
  EXPECT_EQ(sums["2:T>S>A>/busy"], kThreads * kEach);
  EXPECT_EQ(sums["3:T>S>A>/busy"], kThreads * kEach / 2);
  EXPECT_EQ(sums["0:T>S>A>AllTransactions"], kThreads * kEach);
  EXPECT_EQ(pendingRecords({112}).size(), 2u);
}

// Tag values come from request headers, so the BT and tag-sequence keys grow with what requests
// carry. A state's model holds counters only for the keys its own transactions used: the rotating
// states of the pool split the keys among them, and a state that ended one untagged transaction holds
// one record however many keys exist.
TEST_F(TagSequenceTest, AModelHoldsCountersOnlyForTheKeysItsTransactionsUsed) {
  std::string tag = "region%202%20X-Region";
  parse_global_tags(tag.data());
  constexpr int kValues = 2000;
  constexpr int kBTs = 8;
  std::map<QXMonitorDataModel*, std::set<std::string>> keysOf;  // model -> "<url>" and "<url> <value>"
  for (int i = 0; i < kValues; ++i) {
    advanceClock(1);  // flowpath instances of a fixed clock repeat after a few hundred
    const std::string url = "/region/" + std::to_string(i % kBTs);
    const std::string value = "v" + std::to_string(i);
    qxBTHandle h = qx_bt_begin(url.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    sdk_httpReqRespWrapper(h, ("X-Region$" + value + "\x7f").c_str(), "req", 200);
    std::set<std::string>& keys = keysOf[stateOfHandle(h)->tlMonitorDataModel];
    keys.insert(url);
    keys.insert(url + " " + value);
    ASSERT_EQ(qx_bt_end(h, 200, 0, nullptr), 0);
  }
  {
    QXMutexGuard holding(app->tagManager.bt_tag_obj_map_lock);
    EXPECT_EQ(apr_hash_count(app->tagManager.bt_tag_obj_map), static_cast<unsigned>(kBTs + kValues));
  }
  ASSERT_GT(keysOf.size(), 1u);
  for (auto& [model, keys] : keysOf) {
    QXMutexGuard holding(model->lockForBT);
    EXPECT_EQ(qxModelBTRecordCount(model), static_cast<int>(keys.size()));
  }

  // A state the other transactions never had: all states busy, the next one comes from a new block.
  std::vector<qxBTHandle> busy;
  std::set<QXMonitorDataModel*> seen;
  for (auto& [model, keys] : keysOf) seen.insert(model);
  qxBTHandle fresh = nullptr;
  while (!fresh) {
    qxBTHandle h = qx_bt_begin("/region/0", nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    if (seen.count(stateOfHandle(h)->tlMonitorDataModel)) busy.push_back(h);
    else fresh = h;
  }
  QXMonitorDataModel* model = stateOfHandle(fresh)->tlMonitorDataModel;
  ASSERT_EQ(qx_bt_end(fresh, 200, 0, nullptr), 0);
  for (qxBTHandle h : busy) qx_bt_end(h, 200, 0, nullptr);
  QXMutexGuard holding(model->lockForBT);
  EXPECT_EQ(qxModelBTRecordCount(model), 1);
  // The model record, its per-BT lists and one counter record: a few kilobytes, where counters for
  // every key in existence would take over 16.
  EXPECT_LT(qxModelBTBytes(model), 6u * 1024) << qxModelBTBytes(model);
}

// Releasing one BT takes its tag definitions and, in every model, its counter record, the records of
// its tag sequences and its tag-sequence and resolved lists; the other BT keeps its rows, and the
// released BT counts again from its next transaction.
TEST_F(TagSequenceTest, FreeSingleBTReleasesWhatEveryModelHoldsForTheBT) {
  BTObject* gone = updateBTObject(std::string("/gone").data());
  BTObject* kept = updateBTObject(std::string("/kept").data());
  std::string list = "env%202%20X-Env";
  parse_tags(list.data(), gone->bt_id);
  ASSERT_EQ(is_tag_applied_per_bt_or_globally(gone->bt_id, namespace_http_request_headers), 1);
  MonitorTestState a(801), b(802);
  endTagged(a, gone, {{"env", "prod"}});
  endTagged(b, gone, {{"env", "prod"}});
  endTagged(a, kept, {{"env", "prod"}});
  endTagged(b, kept, {});
  std::vector<std::string> rows = report();
  ASSERT_EQ(rows.size(), 5u);  // gone, gone with the sequence, kept with it, kept, AllTransactions

  const int goneIndex = qxBTDenseIndex(QXBTKeyText(gone->bt_id).text, false);
  ASSERT_GE(goneIndex, 0);
  FreeSingleBT(gone->bt_id);
  EXPECT_EQ(is_tag_applied_per_bt_or_globally(gone->bt_id, namespace_http_request_headers), 0);
  for (MonitorTestState* state : {&a, &b}) {
    QXMonitorDataModel* model = state->s->tlMonitorDataModel;
    QXMutexGuard holding(model->lockForBT);
    EXPECT_EQ(qxModelBTRecord(model, goneIndex, false), nullptr);
    EXPECT_EQ(model->btTagSeqArray[gone->bt_id], nullptr);
    EXPECT_EQ(model->btPerThreadArray[gone->bt_id], nullptr);
  }
  {
    QXMonitorDataModel* model = a.s->tlMonitorDataModel;
    QXMutexGuard holding(model->lockForBT);
    EXPECT_EQ(qxModelBTRecordCount(model), 2);  // kept and kept with the sequence
    EXPECT_NE(model->btTagSeqArray[kept->bt_id], nullptr);
  }
  rows = report();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(headOf(rows[0]), "74,3|5|4:T>S>A>/kept||");
  EXPECT_EQ(headOf(rows[1]), "74,3|5|3:T>S>A>/kept||");  // the sequence's row
  EXPECT_EQ(headOf(rows[2]), "74,3|5|0:T>S>A>AllTransactions||");

  endTagged(a, gone, {});
  rows = report();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(headOf(rows[0]), "74,3|5|" + std::to_string(goneIndex + 1) + ":T>S>A>/gone||");
  EXPECT_EQ(countOf(rows[0]), "1");
}

}  // namespace
