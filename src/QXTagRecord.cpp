#include "QXTagRecord.h"

#include <cstdlib>

void freeTag(QXTag_t* tag) {
  if (!tag) return;
  std::free(tag->tagName);
  std::free(tag->tagField);
  std::free(tag->name_space);
  std::free(tag->tagParam);
  std::free(tag->resolvedValue);
  std::free(tag);
}

std::vector<QXTag_t*> qxTagsOf(apr_hash_t* list) {
  std::vector<QXTag_t*> tags;
  if (!list) return tags;
  for (apr_hash_index_t* hi = apr_hash_first(nullptr, list); hi; hi = apr_hash_next(hi)) {
    void* value = nullptr;
    apr_hash_this(hi, nullptr, nullptr, &value);
    if (value) tags.push_back(static_cast<QXTag_t*>(value));
  }
  return tags;
}
