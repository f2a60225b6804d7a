#pragma once
// Caps how many files a kind of answer holds open at once, so that a burst of requests cannot use
// up the process's descriptors (an open() failing with "Too many open files" for somebody else).
// Work beyond the cap waits its turn instead of failing.
//
//   static DescriptorBudget& reads = *new DescriptorBudget(descriptor_share());
//   reads.acquire([](DescriptorBudget::Slot slot) {      // now, or when a slot is released
//     Runtime::get().spawn_blocking([slot = std::move(slot)]() mutable { open_and_send(std::move(slot)); });
//   });
//
// A slot is given back when its Slot object is destroyed: keep it beside the descriptor it stands
// for until that descriptor is closed or has left the process.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace korrin_desktop::platform {

class DescriptorBudget {
 public:
  class Slot {
   public:
    Slot() = default;  // holds nothing
    Slot(Slot&& other) noexcept : budget_(std::exchange(other.budget_, nullptr)) {}
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    ~Slot() { release(); }

    [[nodiscard]] bool held() const { return budget_ != nullptr; }

   private:
    friend class DescriptorBudget;
    explicit Slot(DescriptorBudget* budget) : budget_(budget) {}
    void release();
    DescriptorBudget* budget_ = nullptr;
  };

  using Start = std::move_only_function<void(Slot)>;

  explicit DescriptorBudget(std::size_t slots) : free_(slots) {}
  DescriptorBudget(const DescriptorBudget&) = delete;
  DescriptorBudget& operator=(const DescriptorBudget&) = delete;

  // Runs `start` with a slot: at once on this thread when one is free, otherwise on the thread
  // that gives the next slot back, in the order of the calls. Keep `start` short (hand the work
  // to a pool): it may run on whichever thread released a slot, the main thread included.
  void acquire(Start start);
  // Blocks the calling thread until a slot is free (for threads of their own, never the main
  // thread or a pool's).
  [[nodiscard]] Slot wait();

  [[nodiscard]] std::size_t waiting() const;

 private:
  void give_back();

  mutable std::mutex mutex_;
  std::size_t free_;
  std::deque<Start> queue_;
};

// Raises the soft limit on open descriptors to the hard limit, once at start (before any thread
// or child process exists, so that the web processes inherit it): desktops often start programs
// with a soft limit of 1,024 under a far higher hard one. Returns the soft limit now in force.
std::size_t raise_descriptor_limit();

// The number of slots a budget gets: a quarter of the soft descriptor limit, at most 256, at
// least 16; two budgets together leave half of the descriptors to everything else.
[[nodiscard]] std::size_t descriptor_share();

}  // namespace korrin_desktop::platform
