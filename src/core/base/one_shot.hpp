#pragma once
// A one-shot channel: one value handed from any thread to one waiting thread.
//
//   auto channel = std::make_shared<platform::OneShot<int>>();
//   std::thread([channel] { channel->send(42); }).detach();    // never blocks
//   auto value = channel->wait_until(steady_clock::now() + 5s); // 42, or none at the deadline
//
// The first `send` wins; later ones are dropped. The wait runs on the monotonic clock.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace korrin_desktop::platform {

template <class T>
class OneShot {
 public:
  // Hands the value over; false when one was handed over before.
  bool send(T value) {
    {
      std::scoped_lock lock(mutex_);
      if (value_) return false;
      value_.emplace(std::move(value));
    }
    ready_.notify_all();
    return true;
  }

  // The value once it has come, or none when `deadline` passed first.
  [[nodiscard]] std::optional<T> wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_until(lock, deadline, [&] { return value_.has_value(); })) return std::nullopt;
    return std::move(value_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<T> value_;
};

}  // namespace korrin_desktop::platform
