/*
 * Counts free slots under one mutex and queues the starts that find none. A Slot holds a pointer
 * back to its budget, and when it is released, moved over or destroyed it passes its place to the
 * oldest queued start, or back to the free count when none waits. The limit functions read
 * RLIMIT_NOFILE and size the three process-wide budgets from it.
 */
#include "base/descriptor_budget.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <future>

namespace korrin_desktop::platform {

DescriptorBudget::Slot& DescriptorBudget::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    // Releasing first gives back whatever this slot held; the moved-from slot then holds nothing,
    // so its destructor gives nothing back.
    budget_ = std::exchange(other.budget_, nullptr);
  }
  return *this;
}

void DescriptorBudget::Slot::release() {
  if (auto* budget = std::exchange(budget_, nullptr)) budget->give_back();
}

void DescriptorBudget::acquire(Start start) {
  {
    std::scoped_lock lock(mutex_);
    if (free_ == 0) {
      queue_.push_back(std::move(start));
      return;
    }
    --free_;
  }
  // start runs after the lock is dropped, so it may call acquire again or release a slot without
  // deadlocking on mutex_.
  start(Slot(this));
}

DescriptorBudget::Slot DescriptorBudget::wait() {
  std::promise<Slot> promise;
  auto future = promise.get_future();
  // Capturing the promise by reference holds because future.get() blocks until the lambda has run,
  // whether here or later from give_back on another thread.
  acquire([&promise](Slot slot) { promise.set_value(std::move(slot)); });
  return future.get();
}

std::size_t DescriptorBudget::waiting() const {
  std::scoped_lock lock(mutex_);
  return queue_.size();
}

// The slot passes straight to the oldest waiter, so a steady stream of new calls cannot
// overtake the ones that wait.
void DescriptorBudget::give_back() {
  Start next;
  {
    std::scoped_lock lock(mutex_);
    if (queue_.empty()) {
      ++free_;
      return;
    }
    next = std::move(queue_.front());
    queue_.pop_front();
  }
  next(Slot(this));
}

std::size_t raise_descriptor_limit() {
  rlimit limit{};
  // When the limit cannot be read, 1024 is reported.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t descriptor_share() {
  rlimit limit{};
  const std::size_t soft =
      ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 1024;
  // A soft limit of 1024 gives 256, 40 gives 16 (the floor), 65536 gives 256 (the cap).
  return std::clamp<std::size_t>(soft / 4, 16, 256);
}

DescriptorBudget& file_read_budget() {
  static auto* budget = new DescriptorBudget(descriptor_share());
  return *budget;
}

DescriptorBudget& cloud_request_budget() {
  static auto* budget = new DescriptorBudget(descriptor_share());
  return *budget;
}

DescriptorBudget& scheme_file_budget() {
  // A share of 256 gives 85 slots, a share of 16 gives 5.
  static auto* budget = new DescriptorBudget(std::max<std::size_t>(descriptor_share() / kDescriptorsPerFileBody, 4));
  return *budget;
}

}  // namespace korrin_desktop::platform
