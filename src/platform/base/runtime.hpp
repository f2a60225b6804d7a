#pragma once
// The async runtime: a fixed set of worker threads for command tasks, and a separate elastic pool
// for work that blocks (file input and output, a start delay), so that a slow read never starves
// other commands. The update check's wait for the person's answer holds a thread of that pool.
//
//   platform::Runtime::get().spawn([req = std::move(req)]() mutable { ... });
//   platform::Runtime::get().spawn_blocking([path] { read_whole_file(path); });

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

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

 private:
  Runtime();
  ThreadPool& workers_;
  ThreadPool& blocking_;
};

}  // namespace korrin_desktop::platform
