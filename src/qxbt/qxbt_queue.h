// A circular queue of 32-bit integers that grows when full, keeping its
// items first in, first out. The keyword automaton walks its states breadth
// first through one.
#pragma once

#include <cstdint>

struct QXLBQueue {
  int32_t front;  // slot of the oldest item
  int32_t rear;   // slot of the newest item
  int32_t size;   // items held
  uint32_t capacity;
  int32_t* array;
  int (*push)(QXLBQueue*, int32_t);
  int32_t (*pop)(QXLBQueue*);
};

// A new empty queue of `capacity` slots (100 for 0), or null when memory is short.
QXLBQueue* init_queue(uint32_t capacity);
// 1 or 0; a null queue is neither full nor empty.
int is_full(const QXLBQueue* queue);
int is_empty(const QXLBQueue* queue);
// Appends `item`, growing a full queue to 2 * capacity + 1 slots. 0, or -1 for
// a null queue or when the queue cannot grow.
int add_item_in_queue(QXLBQueue* queue, int32_t item);
// The oldest item, or -1 for a null or empty queue.
int32_t remove_item_from_queue(QXLBQueue* queue);
void free_queue(QXLBQueue* queue);
