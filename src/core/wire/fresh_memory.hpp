#pragma once
// Readies a large block of fresh memory that is about to be filled whole (a byte answer read
// into a new array), so that the fill is a copy and not a page fault per 4 KiB.
//
//   std::uint8_t* dest = ...;                      // fresh, not touched yet
//   platform::prepare_for_filling(dest, size);     // then pread into it
//
// Blocks of kPrepareAtLeast bytes or more are populated writable in one call
// (MADV_POPULATE_WRITE, Linux 5.14), which faults every page in at once instead of one trap at a
// time. A kernel that does not know it, or refuses it for this memory, leaves the memory as it
// was: the fill faults the pages in as it goes, as it would have without this.
//
//   auto got = platform::fill_from_file(fd, dest, size, offset);   // readies and reads
//
// fill_from_file does both for a block read from a file, in a few slices at once, one thread
// each. On a virtual machine fresh memory costs mostly the host backing the guest's pages again
// (memory the guest reported free to it), which no advice avoids; the slices spread that over
// cores. Header-only, since the web-process extension uses it too.

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <system_error>
#include <thread>
#include <vector>

#include "read_to_end.hpp"

namespace korrin_desktop::platform {

// Smaller blocks fault in quickly enough, and may share pages with other allocations.
inline constexpr std::size_t kPrepareAtLeast = std::size_t{8} << 20;

// Whether the whole pages inside the block were populated; false when the block is small or
// the kernel said no (the memory is then untouched and still usable).
[[nodiscard]] inline bool prepare_for_filling(void* data, std::size_t size) {
#if defined(MADV_POPULATE_WRITE)
  if (data == nullptr || size < kPrepareAtLeast) return false;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  // Only the pages wholly inside the block: the partial pages at its ends may be another
  // allocation's.
  const std::uintptr_t first = (start + page - 1) & ~(page - 1);
  const std::uintptr_t end = (start + size) & ~(page - 1);
  if (end <= first) return false;
  void* range = reinterpret_cast<void*>(first);
  const std::size_t length = end - first;
  // No huge-page advice: on a virtual machine whose guest reports free memory to the host, the
  // free 2 MiB blocks are the reported ones, and the host backing them again made a block of
  // huge pages two to five times slower to populate than one of 4 KiB pages, unless the blocks
  // had been freed a moment before.
  return ::madvise(range, length, MADV_POPULATE_WRITE) == 0;
#else
  (void)data;
  (void)size;
  return false;
#endif
}

// A block gets a thread for each this many bytes, up to kMostFillers threads and no more than
// the cores the process may run on.
inline constexpr std::size_t kSliceAtLeast = std::size_t{32} << 20;
inline constexpr std::size_t kMostFillers = 4;

inline std::size_t usable_cores() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<std::size_t>(std::max(CPU_COUNT(&set), 1));
}

// One slice of a block filled from a file, and what its read found.
struct FillSlice {
  std::size_t at;
  std::size_t length;
  std::expected<std::size_t, int> got{0};
};

// The slices of a block of `size` bytes at `start`: one per kSliceAtLeast bytes, within the
// limits above, meeting on 2 MiB boundaries (whole pages of any size the kernel may use).
inline std::vector<FillSlice> slices_of(std::uintptr_t start, std::size_t size) {
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  const std::size_t count = std::clamp<std::size_t>(size / kSliceAtLeast, 1, std::min(kMostFillers, usable_cores()));
  std::vector<FillSlice> slices;
  std::size_t at = 0;
  for (std::size_t i = 1; i <= count; ++i) {
    const std::uintptr_t boundary = (start + size / count * i + huge - 1) & ~(huge - 1);
    const std::size_t end = i < count ? std::min(size, static_cast<std::size_t>(boundary - start)) : size;
    if (end > at) slices.push_back({at, end - at});
    at = std::max(at, end);
  }
  return slices;
}

// Readies the block and fills it with the file's bytes from `offset`, as read_up_to does: the
// bytes up to the file's end (fewer than `size` when it shrank), or the system's error number.
[[nodiscard]] inline std::expected<std::size_t, int> fill_from_file(int fd, std::uint8_t* dest, std::size_t size,
                                                                   std::uint64_t offset) {
  if (size == 0) return 0;
  std::vector<FillSlice> slices = slices_of(reinterpret_cast<std::uintptr_t>(dest), size);
  auto fill = [&](FillSlice& s) {
    (void)prepare_for_filling(dest + s.at, s.length);
    s.got = read_up_to(fd, dest + s.at, s.length, offset + s.at);
  };
  {
    std::vector<std::jthread> fillers;
    fillers.reserve(slices.size());
    std::size_t next = 1;
    try {
      for (; next < slices.size(); ++next) fillers.emplace_back(fill, std::ref(slices[next]));
    } catch (const std::system_error&) {
      // No thread to be had: this thread fills the rest.
    }
    fill(slices.front());
    for (; next < slices.size(); ++next) fill(slices[next]);
  }  // every filler joined
  std::size_t total = 0;
  for (const FillSlice& s : slices) {
    if (!s.got) return std::unexpected(s.got.error());
    total += *s.got;
    if (*s.got < s.length) break;  // the file's end: what later slices found is past it
  }
  return total;
}

}  // namespace korrin_desktop::platform
