// Transaction tags: the definitions the BT rules give (global, and per BT id)
// and their resolution, per thread, from a transaction's query string and
// headers into the thread's resolved lists.
#pragma once

#include <string>
#include <vector>

#include "qx_agent_tags.h"

struct QXPerThreadData_t;
struct QXMonitorDataModel;

constexpr int QX_TAG_VALUE_MAX = 254;

// One tag definition, or one resolved value.
struct BTTagArray {
  char* key;            // the tag name
  char* tagField;       // definitions: the parameter or header name, or the inline value
  char* resolvedValue;  // the value (inline definitions: their field)
  qx_tag_namespace type;
  BTTagArray* next;
};

// The definitions in force. A set is never changed once published: the parsers publish a new set
// and the old one goes after the readers that may hold it.
struct QXTagDefinitions {
  BTTagArray* global;
  int size;               // entries of perBT
  BTTagArray** perBT;     // per BT id
};

// Adds the tags of a tag list ("name%20type%20field&...", split in place) to the global list, or to
// the list of BT `bt_id`.
void parse_global_tags(char* list);
void parse_tags(char* list, int bt_id);
// Release one BT's list, or the global list, before a rule line gives it anew.
void Free_BTTagArray(int btId);
// One BT's tag list as a rule line gives it ("-" or empty: none).
struct QXBTTagList {
  int btId;
  std::string list;
};
// Replaces the lists of the BTs named, in order, in one published set (a rule file's read).
void qxReplaceBTTagLists(const std::vector<QXBTTagList>& lists);
// Replaces the global list by the tag list of a global rule ("-": none) in one published set.
void qxReplaceGlobalTags(char* list);
void Free_GlobalTagArray();
// Drops every definition (test stop).
void freeTagDefinitions();

int TagExistInGlobalList(const char* key);
int TagExistInPatternList(const char* key);
int is_tag_applied_per_bt_or_globally(int btId, qx_tag_namespace type);
int is_tag_applied_globally(int btId, qx_tag_namespace type);

// Offers one candidate (the query string for source 1, a header name and value for 2 and 3) to the
// definitions of the global list and of BT `btId`; matches are stored in the thread's list.
void resolveTransactionTag(QXPerThreadData_t* qxTD, const char* key, const char* value, int btId,
                           qx_tag_namespace type);
// Stores the inline values of the global and the BT's definitions.
void resolveInlineTag(QXPerThreadData_t* qxTl, int btId);
// The thread's resolved list of BT `btId`, or null.
const BTTagArray* qxResolvedTags(const QXPerThreadData_t* qxTD, int btId);
// Releases the resolved lists of a model (its lock held).
void Free_BTPerThreadArray(QXMonitorDataModel* model);
// Releases the model's resolved list of one BT (its lock held).
void Free_BTPerThreadArray(int btID, QXMonitorDataModel* model);
