#include "util/hook_slot.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

TEST(HookSlot, CallsReachOnlyAnInstalledFunction) {
  util::HookSlot<std::function<int(int)>> slot;
  EXPECT_EQ(slot.call(2), std::nullopt);
  slot.set([](int x) { return x * 10; });
  EXPECT_EQ(slot.call(2), 20);
  slot.set(nullptr);  // an empty function clears
  EXPECT_EQ(slot.get(), nullptr);
  slot.set([](int x) { return x + 1; });
  slot.reset();
  EXPECT_EQ(slot.call(2), std::nullopt);

  util::HookSlot<std::function<void(std::string&)>> sink;
  std::string seen;
  EXPECT_FALSE(sink.call(seen));
  sink.set([](std::string& out) { out = "called"; });
  EXPECT_TRUE(sink.call(seen));
  EXPECT_EQ(seen, "called");
}

TEST(HookSlot, AHookMayReplaceItselfWhileItRuns) {
  // A call holds no lock: a hook that reinstalls the slot must not deadlock,
  // and the running call finishes with the function it started with.
  util::HookSlot<std::function<int()>> slot;
  slot.set([&slot] {
    slot.set([] { return 2; });
    return 1;
  });
  EXPECT_EQ(slot.call(), 1);
  EXPECT_EQ(slot.call(), 2);
}

TEST(HookSlot, RecordsStayInstalledAsAWhole) {
  struct Pair {
    std::function<int()> first;
    std::function<int()> second;
  };
  util::HookSlot<Pair> slot;
  EXPECT_EQ(slot.get(), nullptr);
  slot.set({[] { return 1; }, nullptr});
  ASSERT_NE(slot.get(), nullptr);
  EXPECT_EQ(slot.get()->first(), 1);
  EXPECT_FALSE(slot.get()->second);
}

}  // namespace
