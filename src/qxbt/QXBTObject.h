// Business transactions: BT objects, their registry, and what the tracing
// core asks of them (the BT of a request, the category of a finished one).
#pragma once

#include <apr_thread_mutex.h>

struct QXPerThreadData_t;

struct BTThreshold_t {
  int slow;       // ms
  int very_slow;  // ms
};

struct BTObject {
  int bt_id;  // ids above 0 are real BTs
  char* bt_name;
  BTThreshold_t bt_threshold;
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
