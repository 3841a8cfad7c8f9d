// The monitor data model of each transaction state and the registry of models.
// The BT, backend, method and exception monitors count into these models;
// until they exist the counting calls do nothing.
#pragma once

struct QXPerThreadData_t;

// One tag sequence of a BT, as sent in record 112.
struct BTTagSeqArray {
  char* tagSeq;
  int tagId;
  long long flowpathInstance;
  BTTagSeqArray* next;
};

// The monitor counters of one transaction state.
struct QXMonitorDataModel {
  char threadKey[24];  // its key in the model registry: the state's thread number
  int currentSizeOfBTPerThreadArray;
  void** btPerThreadArray;        // per BT id, the resolved tags of the state's transactions
  BTTagSeqArray** btTagSeqArray;  // per BT id, the tag sequences of the state's transactions
};

void initThreadBasedModelMap();
// Gives the state its monitor counters and files them under its thread number.
void initQXMonitorDataModel(QXPerThreadData_t* state);
// End-of-transaction update of the BT counters.
void updateCounterAndDurationForBT(QXPerThreadData_t* state);
// The BT monitor's switch to send every transaction, captured or not.
bool keepsEveryTransaction();
