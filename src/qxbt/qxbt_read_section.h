// Lock-free readers of the BT rule store and registry tables, and the
// deferred release of what they may still be reading.
//
// A naming step reads the published rule record and the registry's hash
// table without taking a lock. The control thread (and the registry, when a
// table is dropped) replaces them by publishing a new pointer and hands the
// old block to qxbt_retire; qxbt_release_retired later waits until every
// reader that could still see an old block has left its section, then
// releases the blocks.
//
// A read section never blocks and must not call qxbt_release_retired or
// qxbt_wait_for_readers itself.
#pragma once

#include <atomic>

struct QXBTReaderSlot;

// Marks the calling thread as a reader for its lifetime. Sections nest.
struct QXBTReadSection {
  QXBTReadSection();
  ~QXBTReadSection();
  QXBTReadSection(const QXBTReadSection&) = delete;
  QXBTReadSection& operator=(const QXBTReadSection&) = delete;

 private:
  QXBTReaderSlot* slot_;
  unsigned phase_;
};

// Returns once every read section that was open when the call began has ended.
void qxbt_wait_for_readers();

// Queues `block` to be released by `release` once no reader can still use it.
// Any thread may retire; a null block is ignored.
void qxbt_retire(void* block, void (*release)(void*));

// Waits for the readers, then releases every block retired before the call.
// Not from inside a read section.
void qxbt_release_retired();
