// The BT registry, the pattern-rule model and the tag maps of an instance, as the instance record
// holds them.
#pragma once

#include <apr_hash.h>
#include <apr_thread_mutex.h>

#include <atomic>

struct BTObject;
struct BTObjectMapTable;
struct QXBTRuleStore;
struct QXBTThresholdTable;

// A BT name map (qxbt/QXBTObjectMap.h).
struct BTObjectMap {
  std::atomic<BTObjectMapTable*> hash;
};

struct QXBTManager {
  apr_thread_mutex_t* bt_obj_map_lock;
  BTObjectMap bt_obj_map;  // every BT that can be handed to a transaction
  BTObject* kept;          // every object made by this instance's registry
};

struct QXBTConfigModel {
  BTObjectMap bt_obj_map;         // BTs configured by pattern rules
  std::atomic<int> max_bt_count;  // largest id that naming gives out
  std::atomic<int> total_bt_count;  // last id given out; written under bt_obj_map_lock
  std::atomic<QXBTRuleStore*> rule_store;  // published by the rule-file reader; null: global naming
  QXBTThresholdTable* thresholds;          // under bt_obj_map_lock; null when no file named a BT
};

struct UniqueTagRecord {
  int tagid;
  int dumpTagValue;
};

struct QXBTTagManager {
  apr_thread_mutex_t* tag_obj_map_lock;
  apr_hash_t* tag_obj_map;  // "<name>=<value>" -> UniqueTagRecord
  apr_thread_mutex_t* bt_tag_obj_map_lock;
  apr_hash_t* bt_tag_obj_map;
  std::atomic<unsigned> btIndexEpoch;  // rises each time bt_tag_obj_map is emptied
};
