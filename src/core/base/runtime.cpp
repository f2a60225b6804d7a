/*
 * Each ThreadPool feeds its threads from one deque under one mutex, counting started and idle
 * threads. Runtime keeps two pools that are never deleted: workers fixed at the hardware's thread
 * count, at least two, and a blocking pool that grows to 512 threads and shrinks to none.
 */
#include "base/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/main_thread.hpp"

namespace korrin_desktop::platform {
namespace {

constexpr auto kIdleLinger = std::chrono::seconds(10);
constexpr std::size_t kBlockingThreads = 512;

}  // namespace

ThreadPool::ThreadPool(std::size_t min_threads, std::size_t max_threads, std::string name)
    : min_threads_(min_threads), max_threads_(std::max(min_threads, max_threads)), name_(std::move(name)) {
  std::scoped_lock lock(mutex_);
  for (std::size_t i = 0; i < min_threads_; ++i) start_thread();
}

void ThreadPool::post(Task task) {
  std::scoped_lock lock(mutex_);
  queue_.push_back(std::move(task));
  // A thread is started only when queued tasks outnumber idle threads: with two idle threads and a
  // third task queued, one more starts if the cap allows.
  if (idle_ < queue_.size() && threads_ < max_threads_) start_thread();
  ready_.notify_one();
}

// Called with mutex_ held.
void ThreadPool::start_thread() {
  ++threads_;
  std::thread thread([this] { run(); });
  // Linux takes at most 15 characters for a thread name.
  pthread_setname_np(thread.native_handle(), name_.substr(0, 15).c_str());
  thread.detach();
}

void ThreadPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    const bool woke = ready_.wait_for(lock, kIdleLinger, [this] { return !queue_.empty(); });
    --idle_;
    if (!woke) {
      // After ten idle seconds a thread above the minimum ends; at the minimum it keeps waiting,
      // so the worker pool never shrinks.
      if (threads_ > min_threads_) {
        --threads_;
        return;
      }
      continue;
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // captured state is released off the lock
    lock.lock();
  }
}

Runtime& Runtime::get() {
  static Runtime* runtime = new Runtime();
  return *runtime;
}

Runtime::Runtime()
    : workers_(*new ThreadPool(std::max(2u, std::thread::hardware_concurrency()),
                               std::max(2u, std::thread::hardware_concurrency()), "kr-worker")),
      blocking_(*new ThreadPool(0, kBlockingThreads, "kr-blocking")) {}

void Runtime::reply_on_main(Task reply) { run_on_main(std::move(reply)); }

}  // namespace korrin_desktop::platform
