// Business transactions: BT objects, their registry, and what the tracing
// core asks of them (the BT of a request, the category of a finished one).
#pragma once

#include <apr_thread_mutex.h>

#include <atomic>

struct QXPerThreadData_t;

struct BTThreshold_t {
  int slow;       // ms
  int very_slow;  // ms
};

constexpr int QX_BT_NAME_MAX = 256;              // characters kept of a BT name
constexpr int QX_BT_NAME_SIZE = QX_BT_NAME_MAX + 1;
constexpr int QX_BT_OTHERS_ID = 1;               // the BT "Others"

struct BTObject {
  int bt_id;  // ids above 0 are real BTs
  char* bt_name;
  BTThreshold_t bt_threshold;
  std::atomic<char> own_threshold;  // 1 while the threshold file names the BT

  char bt_name_text[QX_BT_NAME_SIZE];  // bt_name points here
  char bt_category;
  int is_meta_data_dumped;  // 1 once record 7 was written for it
  // Auto-instrumentation window, seconds; stamped by every naming while a session runs.
  std::atomic<long long> bt_startTime;
  std::atomic<long long> bt_endTime;
  std::atomic<long long> dd_IntervalTime;
  std::atomic<char> AIFlag;
  // Body capture of the BT, set by the body rules that switch to it.
  std::atomic<int> enableBodyCapture;
  std::atomic<int> maxBodySize;
  // Override marks: any transaction of the BT may write them.
  std::atomic<int> selfID;    // id of the rule that configured or last named the BT
  std::atomic<int> parentID;  // its parent rule id
  std::atomic<int> prevPID;
  std::atomic<int> isBTOverride;
  int btCounter;
  BTObject* kept_next;  // every object the registry made, kept for the transactions that refer to it
};

// Category codes of a finished transaction.
enum QXBTCategory { QX_BT_CAT_NONE = 0, QX_BT_CAT_NORMAL = 10, QX_BT_CAT_SLOW = 11, QX_BT_CAT_VERY_SLOW = 12,
                    QX_BT_CAT_ERROR = 13 };

// The BT object of a request, or null when no BT rule matches (the request is then not traced).
BTObject* get_obj_from_bt_name(const char* url, const char* urlParams, const char* header,
                               apr_thread_mutex_t* updateBTLock, const char* httpMethod);
// Applies the request-header BT rules; on a match sets the state's BT and returns non-zero.
int setHttpReqHeaderBT(QXPerThreadData_t* state, const char* header);
int findCategoryOfBT(const BTThreshold_t* thresholds, long long durationMs, int statusCode, QXPerThreadData_t* state);

// The threshold part of findCategoryOfBT.
int getBTCategoryBasedOnThresold(QXPerThreadData_t* state, const BTThreshold_t* thresholds, long long durationMs);

// At flowpath start: a BT that the threshold file does not name follows the defaults.
void setBTDefaultThreshold(BTObject* obj, int slow, int verySlow);


// The value of the global rule's header in the header list `btHeader_val`
// (pairs name=value joined by "&"), or null. The list is cut in place: its
// "=" and the "&" after the value become terminators.
char* getBtBaseOnHeader(char* btHeader_val);
