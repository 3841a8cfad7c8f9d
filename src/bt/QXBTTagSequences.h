// BT tag sequences: the resolved tags of a finished transaction, written as
// one JSON object, are its tag sequence. Every distinct sequence gets a tag id
// in the tag map and is announced once with record 112; the BT monitor counts
// each transaction once under its BT and once under its BT and sequence.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "bt/QXIndexTable.h"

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
// Releases the model's tag-sequence list of BT `btID` with its texts. Model lock held.
void Free_BTTagSeqArray(int btID, QXMonitorDataModel* model);
// Releases the resolved values of the state's list of BT `btID`; the nodes stay. Model lock held.
void Free_BTResolvedValue(QXPerThreadData_t* qxTl, int btID);
// The entry of the state's current transaction in the model's list of the BT, or null. Model lock held.
const BTTagSeqArray* currentTagSequence(const QXMonitorDataModel* model, int btId, long long flowpathInstance);
// The counter record of the current transaction's sequence, created when `create` is set and it is
// absent; null when the transaction has no sequence or no record can be had. Model lock held.
QXBTMonitorDataCounters* tagSequenceRecord(QXPerThreadData_t* state, int btId, bool create);
// Adds a child flowpath's CPU time once to BT `btID` and once to the sequence of the state's
// transaction when it has one (what the exported updateChildFPCpuTimeOfBT does for a live handle).
void qxAddChildCpuTime(QXPerThreadData_t* state, int btID, long long cpuTime);
// Adds a child flowpath's CPU time to a record: the CPU sum only.
void updateChildCPUTime(QXBTMonitorDataCounters* record, long long cpuTime);

// The tag aggregates of one report: one counter record and tag text for each dense index that some
// model holds a tag-sequence record of. Kept from one report to the next, so that a report reuses
// its buffers; only the indices in use take room.
struct QXTagAggregates {
  QXIndexTable<int> positionOf;                   // dense index -> position
  std::vector<QXBTMonitorDataCounters> counters;  // by position
  std::vector<std::string> texts;                 // by position: the model's text, which a reset may release
  std::vector<int> denseIndex;                    // by position
  int used;                                       // positions of this report
};
// Starts a report's aggregates: no position in use, the buffers kept.
void beginTagAggregates(QXTagAggregates* aggregates);
// Folds the model's tag-sequence records into the report's aggregates (model lock held).
void foldTagSequences(QXMonitorDataModel* model, QXTagAggregates* aggregates);
// The positions in use, by ascending dense index (`order` is reused).
void tagAggregateOrder(const QXTagAggregates& aggregates, std::vector<int>* order);
// Gives back what a report far larger than this one left in the buffers.
void trimTagAggregates(QXTagAggregates* aggregates);
// The bytes the model holds for the BT monitor: the model record, its counter table and records, its
// per-BT lists and their entries and texts. Model lock held.
size_t qxModelBTBytes(QXMonitorDataModel* model);

// True once for every text in the tag map: the first row 74 that asks carries the text.
bool takeUnsentTagText(const char* tagText);
