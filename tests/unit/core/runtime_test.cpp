/*
 * Checks the shared runtime reached through platform::Runtime::get(), and the type registry in
 * SharedState. It covers three parts of the runtime: the blocking pool, the ordinary workers, and
 * handing a blocking job's result back to the main thread. Every wait is bounded, so a pool that
 * stalls fails an assertion instead of hanging the run. The reply test marks the current thread as
 * the main one, then pumps the default GLib context until the reply has run.
 */
#include "base/runtime.hpp"

#include <glib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "base/main_thread.hpp"
#include "base/shared_state.hpp"

namespace korrin_desktop {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, BlockingPoolRunsManyWaitingTasksAtOnce) {
  // Far more tasks than workers all wait for each other: only a pool that grows lets them finish.
  constexpr int kTasks = 40;
  std::mutex mutex;
  std::condition_variable all_in;
  int waiting = 0;
  std::atomic<int> finished = 0;
  for (int i = 0; i < kTasks; ++i) {
    platform::Runtime::get().spawn_blocking([&] {
      std::unique_lock lock(mutex);
      ++waiting;
      all_in.notify_all();
      // Each task stays here until all 40 have arrived, so none can finish unless all 40 run at
      // once; the 10 s bound lets the tasks leave if that never happens.
      all_in.wait_for(lock, 10s, [&] { return waiting == kTasks; });
      ++finished;
    });
  }
  std::unique_lock lock(mutex);
  ASSERT_TRUE(all_in.wait_for(lock, 10s, [&] { return waiting == kTasks; }));
  lock.unlock();
  // Once all have arrived, each task still has to take the mutex again to count itself finished;
  // polling up to 100 times at 10 ms gives them about a second.
  for (int i = 0; i < 100 && finished < kTasks; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(finished, kTasks);
}

TEST(Runtime, WorkersKeepRunningWhileTheBlockingPoolIsBusy) {
  std::promise<void> release;
  auto released = release.get_future().share();
  // The shared future is captured by value, so the task keeps its own handle and holds a blocking
  // thread until the end of the test, while spawn must still reach a worker.
  platform::Runtime::get().spawn_blocking([released] { released.wait(); });
  std::promise<int> answer;
  platform::Runtime::get().spawn([&] { answer.set_value(7); });
  auto got = answer.get_future();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(got.get(), 7);
  // Frees the blocked task so that it does not outlive the test waiting for ever.
  release.set_value();
}

struct Thing {
  int value = 0;
};

TEST(SharedStateDeathTest, ATypeIsRegisteredOnce) {
  platform::SharedState state;
  state.manage(std::make_shared<Thing>(Thing{3}));
  EXPECT_EQ(state.get<Thing>().value, 3);
  EXPECT_EQ(state.try_get<int>(), nullptr);
  EXPECT_DEATH(state.manage(std::make_shared<Thing>(Thing{4})), "registered twice");
  EXPECT_DEATH((void)state.get<int>(), "shared state missing");
}

TEST(Runtime, BlockingWorkThenItsReplyOnTheMainThread) {
  platform::mark_main_thread();
  std::atomic<bool> work_on_main = true;
  bool replied = false;
  bool reply_on_main = false;
  int got = 0;
  platform::Runtime::get().spawn_blocking_and_reply(
      [&] {
        work_on_main = platform::is_main_thread();
        return 41;
      },
      [&](int value) {
        reply_on_main = platform::is_main_thread();
        got = value + 1;
        replied = true;
      });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!replied && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  ASSERT_TRUE(replied);
  EXPECT_FALSE(work_on_main);
  EXPECT_TRUE(reply_on_main);
  EXPECT_EQ(got, 42);
}

}  // namespace
}  // namespace korrin_desktop
