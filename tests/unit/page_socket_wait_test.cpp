#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "app/invoke.hpp"

namespace korrin_desktop::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A wait runs off the main thread, as a relay's request thread does.
bool wait_on_a_thread(PageSocketWait& wait, Clock::time_point deadline) {
  std::optional<bool> got;
  std::thread([&] { got = wait.wait_until(deadline); }).join();
  return got.value();
}

TEST(PageSocketWait, AWindowThatGoesEndsTheWaitsForItsPageAtOnceAndNoOthers) {
  PageSocketWait hub("main");
  PageSocketWait other("app-notes-1");
  std::optional<bool> got;
  const auto start = Clock::now();
  std::thread waiter([&] { got = hub.wait_until(start + 120s); });
  forget_window_page("main");
  waiter.join();
  EXPECT_EQ(got, false);
  EXPECT_LT(Clock::now() - start, 60s);

  const auto later = Clock::now();
  EXPECT_FALSE(wait_on_a_thread(other, later + 50ms));
  EXPECT_GE(Clock::now() - later, 50ms) << "another window's wait ended with the hub's";
}

TEST(PageSocketWait, AWindowThatWentBeforeTheWaitBeganEndsItAtOnce) {
  // The order of a relay: the wait is made, the window is looked for, and it goes before the
  // thread begins to wait.
  PageSocketWait hub("main");
  forget_window_page("main");
  const auto start = Clock::now();
  EXPECT_FALSE(wait_on_a_thread(hub, start + 120s));
  EXPECT_LT(Clock::now() - start, 60s);
}

TEST(PageSocketWait, APageWithoutASocketIsSentNoRelay) {
  const auto sent = push_relay_to_window("no-such-window", 1, "control:a", "{}");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), RelayNotSent::no_page_socket);
}

}  // namespace
}  // namespace korrin_desktop::platform
