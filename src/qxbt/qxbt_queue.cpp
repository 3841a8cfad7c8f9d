#include "qxbt/qxbt_queue.h"

#include <cstdlib>

namespace {

constexpr uint32_t kDefaultCapacity = 100;

// Lays the items out again from slot 0 in a larger array.
bool grow(QXLBQueue* q) {
  const uint64_t wanted = 2ull * q->capacity + 1;
  if (wanted > INT32_MAX) return false;
  auto* slots = static_cast<int32_t*>(std::calloc(wanted, sizeof(int32_t)));
  if (!slots) return false;
  for (int32_t i = 0; i < q->size; ++i) slots[i] = q->array[(q->front + i) % q->capacity];
  std::free(q->array);
  q->array = slots;
  q->capacity = static_cast<uint32_t>(wanted);
  q->front = 0;
  q->rear = q->size - 1;
  return true;
}

}  // namespace

QXLBQueue* init_queue(uint32_t capacity) {
  auto* q = static_cast<QXLBQueue*>(std::calloc(1, sizeof(QXLBQueue)));
  if (!q) return nullptr;
  q->capacity = capacity ? capacity : kDefaultCapacity;
  q->rear = static_cast<int32_t>(q->capacity) - 1;
  q->array = static_cast<int32_t*>(std::calloc(q->capacity, sizeof(int32_t)));
  if (!q->array) {
    std::free(q);
    return nullptr;
  }
  q->push = add_item_in_queue;
  q->pop = remove_item_from_queue;
  return q;
}

int is_full(const QXLBQueue* queue) { return queue && static_cast<uint32_t>(queue->size) == queue->capacity ? 1 : 0; }

int is_empty(const QXLBQueue* queue) { return queue && queue->size == 0 ? 1 : 0; }

int add_item_in_queue(QXLBQueue* queue, int32_t item) {
  if (!queue) return -1;
  if (is_full(queue) && !grow(queue)) return -1;
  queue->rear = static_cast<int32_t>((static_cast<uint32_t>(queue->rear) + 1) % queue->capacity);
  queue->array[queue->rear] = item;
  ++queue->size;
  return 0;
}

int32_t remove_item_from_queue(QXLBQueue* queue) {
  if (!queue || queue->size == 0) return -1;
  const int32_t item = queue->array[queue->front];
  queue->front = static_cast<int32_t>((static_cast<uint32_t>(queue->front) + 1) % queue->capacity);
  --queue->size;
  return item;
}

void free_queue(QXLBQueue* queue) {
  if (!queue) return;
  std::free(queue->array);
  std::free(queue);
}
