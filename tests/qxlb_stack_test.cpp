#include "qxlb_stack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct Stack {
  KY_STACK s{};
  Stack() { kyStackInit(&s); }
  ~Stack() { kyStackFree(&s); }
  void push(const std::string& text) { kyStackPush(&s, text.data(), static_cast<int>(text.size())); }
  std::string pop(size_t n) {
    auto* item = static_cast<const char*>(kyStackPop(&s));
    return item ? std::string(item, n) : "<none>";
  }
};

TEST(ItemStack, PushPopAndGrowth) {
  Stack st;
  EXPECT_EQ(kyStackPop(&st.s), nullptr);
  EXPECT_EQ(st.s.alloc_size, 0);
  st.push("first");
  EXPECT_EQ(st.s.alloc_size, QX_STACK_GROWTH);
  for (int i = 1; i < QX_STACK_GROWTH; ++i) st.push("item" + std::to_string(i % 10));
  EXPECT_EQ(st.s.alloc_size, QX_STACK_GROWTH);
  st.push("65th!");
  EXPECT_EQ(st.s.alloc_size, 2 * QX_STACK_GROWTH);
  EXPECT_EQ(st.pop(5), "65th!");
  EXPECT_EQ(st.pop(5), "item3");
  for (int i = 2; i < QX_STACK_GROWTH; ++i) kyStackPop(&st.s);
  EXPECT_EQ(st.pop(5), "first");
  EXPECT_EQ(kyStackPop(&st.s), nullptr);
  EXPECT_EQ(st.s.top, -1);
}

TEST(ItemStack, SlotBuffersAreReusedOrResized) {
  Stack st;
  st.push("0123456789");
  void* ten = kyStackPop(&st.s);
  st.push("abcd");
  EXPECT_EQ(st.s.client_data[0], ten);
  EXPECT_EQ(st.s.size[0], 10);
  // The buffer a pop returned holds the next item pushed into its slot.
  EXPECT_EQ(std::memcmp(ten, "abcd", 4), 0);
  kyStackPop(&st.s);

  Stack other;
  other.push("wxyz");
  kyStackPop(&other.s);
  other.push("0123456789");
  EXPECT_EQ(other.s.size[0], 10);
  EXPECT_EQ(other.pop(10), "0123456789");
}

TEST(ItemStack, RefusedPushesAndNullStacks) {
  Stack st;
  kyStackPush(&st.s, "x", 0);
  kyStackPush(&st.s, "x", -5);
  kyStackPush(&st.s, nullptr, 4);
  EXPECT_EQ(st.s.top, -1);
  kyStackInit(nullptr);
  kyStackPush(nullptr, "x", 1);
  EXPECT_EQ(kyStackPop(nullptr), nullptr);
  kyStackFree(nullptr);
}

TEST(ItemStack, FreedStackIsEmptyAndUsableAgain) {
  Stack st;
  for (int i = 0; i < 100; ++i) st.push(std::string(static_cast<size_t>(i + 1), 'a'));
  kyStackFree(&st.s);
  EXPECT_EQ(st.s.alloc_size, 0);
  EXPECT_EQ(st.s.top, -1);
  EXPECT_EQ(st.s.client_data, nullptr);
  EXPECT_EQ(st.s.size, nullptr);
  EXPECT_EQ(kyStackPop(&st.s), nullptr);
  st.push("again");
  EXPECT_EQ(st.pop(5), "again");
}

}  // namespace
