#pragma once
// The async runtime: a fixed set of worker threads for command tasks, and a separate elastic pool
// for work that blocks (file input and output, a start delay), so that a slow read never starves
// other commands. The update check's wait for the person's answer holds a thread of that pool.
//
//   platform::Runtime::get().spawn([req = std::move(req)]() mutable { ... });
//   platform::Runtime::get().spawn_blocking([path] { read_whole_file(path); });
//   platform::Runtime::get().spawn_blocking_and_reply(
//       [path] { return read_whole_file(path); },                  // blocking pool
//       [](std::vector<std::uint8_t> bytes) { show(bytes); });     // main thread

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

namespace korrin_desktop::platform {

using Task = std::move_only_function<void()>;

// A pool of threads fed from one queue. With `max_threads` above `min_threads` it grows while
// every thread is busy and lets idle threads beyond `min_threads` end after a while.
class ThreadPool {
 public:
  ThreadPool(std::size_t min_threads, std::size_t max_threads, std::string name);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool() = delete;  // pools live until the process ends

  void post(Task task);

 private:
  void start_thread();
  void run();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  const std::size_t min_threads_;
  const std::size_t max_threads_;
  const std::string name_;
};

class Runtime {
 public:
  static Runtime& get();

  // Runs `task` on a worker thread.
  void spawn(Task task) { workers_.post(std::move(task)); }
  // Runs `task` on the blocking pool.
  void spawn_blocking(Task task) { blocking_.post(std::move(task)); }

  // Runs `work` on the blocking pool, then `reply` with its result on the main thread (work
  // that gives nothing back: `reply` takes nothing). For a step that blocks between two steps
  // that touch windows, so that neither side hops by hand.
  template <class Work, class Reply>
  void spawn_blocking_and_reply(Work work, Reply reply) {
    spawn_blocking([this, work = std::move(work), reply = std::move(reply)]() mutable {
      if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
        work();
        reply_on_main(std::move(reply));
      } else {
        reply_on_main([reply = std::move(reply), result = work()]() mutable { reply(std::move(result)); });
      }
    });
  }

 private:
  Runtime();
  // Queues `reply` on the main loop.
  void reply_on_main(Task reply);
  ThreadPool& workers_;
  ThreadPool& blocking_;
};

}  // namespace korrin_desktop::platform
