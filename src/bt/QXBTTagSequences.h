// BT tag sequences: the resolved tags of a finished transaction, written as
// one JSON object, are its tag sequence. Every distinct sequence gets a tag id
// in the tag map and is announced once with record 112; the BT monitor counts
// each transaction once under its BT and once under its BT and sequence.
#pragma once

#include <string>
#include <vector>

struct QXPerThreadData_t;
struct QXMonitorDataModel;
struct QXBTMonitorDataCounters;
struct BTTagSeqArray;

constexpr int QX_TAG_SEQUENCE_RECORD = 112;
// Tag texts the tag map holds at most, the default tags included; a sequence that finds the map
// full gets no id, and its transaction counts only under its BT.
constexpr int QX_TAG_MAP_MAX_ENTRIES = 4096;
// Record 112 is at most this long with its newline; a longer sequence gets no id.
constexpr int QX_TAG_SEQUENCE_RECORD_MAX = 16383;
// Resolved tags that go into one sequence at most.
constexpr int QX_TAG_SEQUENCE_MAX_PAIRS = 128;

// The sequence of the resolved tags of BT `btID` in the slot's model, as a new entry (the caller
// owns it), or null when no tag has a value. Keys and values are encoded in the nodes themselves.
BTTagSeqArray* get_json_bt_per_thread(QXPerThreadData_t* slot, int btID);
// Records the finished transaction's tag sequence (transaction end, tags support on).
void UpdateTagSeqForBT(QXPerThreadData_t* qxTl);
// Files the entry in the model's list of BT `btId`, its lock held: one entry per tag id, which
// takes the flowpath instance of the latest transaction. The list owns the entry afterwards.
void insert_tag_per_thread(QXMonitorDataModel* model, int btId, BTTagSeqArray* entry);
// The dense counter index of the BT and tag id when it exists and lies in [0, len), else -1.
int searchBTTag(int bt_id, int tagid, int len);
// Releases the resolved values of the state's list of BT `btID`; the nodes stay. Model lock held.
void Free_BTResolvedValue(QXPerThreadData_t* qxTl, int btID);
// The entry of the state's current transaction in the model's list of the BT, or null. Model lock held.
const BTTagSeqArray* currentTagSequence(const QXMonitorDataModel* model, int btId, long long flowpathInstance);
// The counter record of the current transaction's sequence, created when `create` is set and it is
// absent; null when the transaction has no sequence or its index does not fit. Model lock held.
QXBTMonitorDataCounters* tagSequenceRecord(QXPerThreadData_t* state, int btId, bool create);
// Adds a child flowpath's CPU time once to BT `btID` and once to the sequence of the state's
// transaction when it has one (what the exported updateChildFPCpuTimeOfBT does for a live handle).
void qxAddChildCpuTime(QXPerThreadData_t* state, int btID, long long cpuTime);
// Adds a child flowpath's CPU time to a record: the CPU sum only.
void updateChildCPUTime(QXBTMonitorDataCounters* record, long long cpuTime);

// The tag aggregates of one report: one counter record and tag text per dense index.
struct QXTagAggregates {
  std::vector<QXBTMonitorDataCounters> counters;
  std::vector<std::string> texts;
};
// Folds the model's tag-sequence records into the report's aggregates (model lock held).
void foldTagSequences(QXMonitorDataModel* model, QXTagAggregates* aggregates);
// True once for every text in the tag map: the first row 74 that asks carries the text.
bool takeUnsentTagText(const char* tagText);
