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

// A quarter of the soft descriptor limit, at most 256, at least 16: the slots of the read and the
// cloud budgets below, and the descriptors of the app scheme's. The three budgets are counted
// apart (and a cloud call holds more than one descriptor), so under a low limit they may together
// hold more than half of it; hence the limit is raised first (raise_descriptor_limit).
[[nodiscard]] std::size_t descriptor_share();

// The descriptors a streamed answer of the app scheme holds: the file and the two ends of the
// pipe it goes through.
inline constexpr std::size_t kDescriptorsPerFileBody = 3;

// The budgets of the three kinds of answer that hold descriptors while the page takes them, made
// on first use and kept for the life of the process (answers on other threads may still give a
// slot back at exit).
// kr_read_file: each answer holds its file open until the descriptor has gone to the page.
[[nodiscard]] DescriptorBudget& file_read_budget();
// kr_cloud_request: each call holds a stream to its page besides the site's connection.
[[nodiscard]] DescriptorBudget& cloud_request_budget();
// The app scheme's streamed files: a share of descriptors, kDescriptorsPerFileBody a slot, and
// never fewer than four slots.
[[nodiscard]] DescriptorBudget& scheme_file_budget();

}  // namespace korrin_desktop::platform
