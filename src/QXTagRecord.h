// The record of one tag or attribute of the settings, as the settings' tag tables hold it.
#pragma once

#include <apr_hash.h>

#include <vector>

constexpr int QX_TAG_TEXT_MAX = 254;

struct QXTag_t {
  char* tagName;
  char* tagField;
  char* name_space;
  char* tagParam;
  char* resolvedValue;
  int c_file;  // 0 first to name its parameter, 1 named before, 2 filled by a shared properties read
};

// Releases a tag with its texts.
void freeTag(QXTag_t* tag);
// The records of a tag table, in the table's order.
std::vector<QXTag_t*> qxTagsOf(apr_hash_t* list);
