/*
 * Exercises DescriptorBudget's slots: acquire runs callbacks at once while slots remain and queues
 * the rest, which then run in order as slots are destroyed. wait blocks a thread until a slot
 * comes back. raise_descriptor_limit lifts the process's soft descriptor limit to the hard one.
 */
#include "base/descriptor_budget.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <map>
#include <optional>
#include <thread>
#include <vector>

namespace korrin_desktop::platform {
namespace {

TEST(DescriptorBudget, WorkBeyondTheSlotsWaitsAndRunsInOrderAsSlotsComeBack) {
  DescriptorBudget budget(2);
  std::map<int, DescriptorBudget::Slot> held;
  std::vector<int> started;
  const auto start = [&](int i) {
    budget.acquire([&, i](DescriptorBudget::Slot slot) {
      started.push_back(i);
      held.emplace(i, std::move(slot));
    });
  };
  for (int i = 0; i < 5; ++i) start(i);
  EXPECT_EQ(started, (std::vector<int>{0, 1}));
  EXPECT_EQ(budget.waiting(), 3u);

  // extract hands back a node handle that is dropped at the end of this statement, and destroying
  // its Slot is what runs callback 2 before the next line.
  held.extract(1);  // a slot given back starts the oldest waiter
  EXPECT_EQ(started, (std::vector<int>{0, 1, 2}));
  // Releasing 0 starts 3 and releasing 2 starts 4; releasing 3 finds the queue empty, so that slot
  // stays free.
  for (int i : {0, 2, 3}) held.extract(i);  // and each following one, none left behind
  EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(budget.waiting(), 0u);
  held.extract(4);

  // Every slot is free again.
  start(5);
  start(6);
  EXPECT_EQ(started.size(), 7u);
  EXPECT_EQ(budget.waiting(), 0u);
}

TEST(DescriptorBudget, WaitBlocksUntilASlotIsGivenBack) {
  DescriptorBudget budget(1);
  std::optional<DescriptorBudget::Slot> first = budget.wait();
  bool got = false;
  std::thread waiter([&] {
    auto slot = budget.wait();
    got = slot.held();
  });
  while (budget.waiting() == 0) std::this_thread::yield();
  // The spin above ended only once the second wait was queued, so the waiter is known to be
  // blocked rather than not yet started.
  EXPECT_FALSE(got);
  first.reset();
  waiter.join();
  EXPECT_TRUE(got);
}

TEST(DescriptorBudget, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  // The soft limit is lowered first so that raising it can be seen; a hard limit under 256 caps
  // the lowered value.
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // With a soft limit of 256 the expected share is 64.
  EXPECT_EQ(descriptor_share(), 64u);

  const auto soft = raise_descriptor_limit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  // A soft limit of RLIM_INFINITY is reported as SIZE_MAX.
  EXPECT_EQ(soft, after.rlim_cur == RLIM_INFINITY ? SIZE_MAX : after.rlim_cur);
  (void)::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace korrin_desktop::platform
