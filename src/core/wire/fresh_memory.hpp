#pragma once
// Readies a large block of fresh memory that is about to be filled whole (a byte answer read
// into a new array), so that the fill is a copy and not a page fault per 4 KiB.
//
//   std::uint8_t* dest = ...;                      // fresh, not touched yet
//   platform::prepare_for_filling(dest, size);     // then pread into it
//
// Blocks of kPrepareAtLeast bytes or more are advised as huge pages (MADV_HUGEPAGE, so that the
// kernel backs them with 2 MiB pages where transparent huge pages are on for such advice) and
// then populated writable in one call (MADV_POPULATE_WRITE, Linux 5.14), which faults every page
// in at once instead of one trap at a time. A kernel that knows neither, or refuses either for
// this memory, leaves the memory as it was: the fill faults the pages in as it goes, as it
// would have without this. Header-only, since the web-process extension uses it too.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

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
  // Without transparent huge pages the advice fails and the population still helps.
  (void)::madvise(range, length, MADV_HUGEPAGE);
  return ::madvise(range, length, MADV_POPULATE_WRITE) == 0;
#else
  (void)data;
  (void)size;
  return false;
#endif
}

}  // namespace korrin_desktop::platform
