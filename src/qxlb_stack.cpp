#include "qxlb_stack.h"

#include <cstdlib>
#include <cstring>

#include "qxlb_mt_log.h"

namespace {

// Both arrays grow together; on failure the stack keeps its old arrays.
bool addSlots(KY_STACK* s) {
  const int slots = s->alloc_size + QX_STACK_GROWTH;
  auto* data = static_cast<void**>(std::realloc(s->client_data, sizeof(void*) * slots));
  if (!data) {
    QX_MEM_OUT_OF_MEMORY("item stack slots", static_cast<long long>(sizeof(void*)) * slots, -1);
    return false;
  }
  QX_MEM_REALLOCED("item stack slots", data, static_cast<long long>(sizeof(void*)) * slots, -1);
  s->client_data = data;
  auto* sizes = static_cast<int*>(std::realloc(s->size, sizeof(int) * slots));
  if (!sizes) {
    QX_MEM_OUT_OF_MEMORY("item stack slot sizes", static_cast<long long>(sizeof(int)) * slots, -1);
    return false;
  }
  QX_MEM_REALLOCED("item stack slot sizes", sizes, static_cast<long long>(sizeof(int)) * slots, -1);
  s->size = sizes;
  for (int i = s->alloc_size; i < slots; ++i) {
    s->client_data[i] = nullptr;
    s->size[i] = 0;
  }
  s->alloc_size = slots;
  return true;
}

// The slot's buffer, made at least `datasize` bytes; null when memory is short.
void* bufferOf(KY_STACK* s, int slot, int datasize) {
  if (s->client_data[slot] && s->size[slot] >= datasize) return s->client_data[slot];
  void* buffer = std::realloc(s->client_data[slot], static_cast<size_t>(datasize));
  if (!buffer) {
    QX_MEM_OUT_OF_MEMORY("item stack item", datasize, slot);
    return nullptr;
  }
  QX_MEM_REALLOCED("item stack item", buffer, datasize, slot);
  s->client_data[slot] = buffer;
  s->size[slot] = datasize;
  return buffer;
}

}  // namespace

extern "C" QX_EXPORT void kyStackInit(KY_STACK* s) {
  QX_CTRL_LOG(3, "Info", "Method called");
  if (s) s->top = -1;
  QX_CTRL_LOG(3, "Info", "Method exit");
}

extern "C" QX_EXPORT void kyStackPush(KY_STACK* s, const void* data, int datasize) {
  QX_CTRL_LOG(3, "Info", "Method called");
  // Nothing can be copied from no data or for no size.
  if (s && data && datasize > 0 && (s->top < s->alloc_size - 1 || addSlots(s))) {
    const int slot = s->top + 1;
    if (void* buffer = bufferOf(s, slot, datasize)) {
      std::memcpy(buffer, data, static_cast<size_t>(datasize));
      s->top = slot;
    }
  }
  QX_CTRL_LOG(3, "Info", "Method exit");
}

extern "C" QX_EXPORT void* kyStackPop(KY_STACK* s) {
  QX_CTRL_LOG(3, "Info", "Method called");
  void* item = nullptr;
  if (s && s->top >= 0 && s->top < s->alloc_size) item = s->client_data[s->top--];
  QX_CTRL_LOG(3, "Info", "Method exit");
  return item;
}

extern "C" QX_EXPORT void kyStackFree(KY_STACK* s) {
  QX_CTRL_LOG(3, "Info", "Method called");
  if (s) {
    for (int i = 0; i < s->alloc_size; ++i) {
      if (s->client_data[i]) QX_MEM_FREED("item stack item", s->client_data[i], i);
      std::free(s->client_data[i]);
    }
    if (s->client_data) QX_MEM_FREED("item stack slots", s->client_data, -1);
    if (s->size) QX_MEM_FREED("item stack slot sizes", s->size, -1);
    std::free(s->client_data);
    std::free(s->size);
    s->client_data = nullptr;
    s->size = nullptr;
    s->alloc_size = 0;
    s->top = -1;
  }
  QX_CTRL_LOG(3, "Info", "Method exit");
}
