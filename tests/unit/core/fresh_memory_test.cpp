/*
 * Checks the fresh-memory helpers against real anonymous mappings and memfd files.
 * prepare_for_filling should populate only the whole pages of a block at least kPrepareAtLeast
 * long and decline anything smaller or null. fill_from_file should copy a file's bytes into place,
 * leave the rest zero and report errno on failure. slices_of should cut a block into contiguous
 * parts that meet on 2 MiB address boundaries. FreshMapping supplies untouched memory and counts
 * resident pages through mincore, which is how population is observed.
 */
#include "wire/fresh_memory.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "wire/unique_fd.hpp"

namespace korrin_desktop::platform {
namespace {

// A fresh anonymous mapping, as a large allocation gets: no page of it touched yet.
class FreshMapping {
 public:
  // A failed mmap leaves data_ null, which every test asserts against before use; the destructor
  // unmaps only a mapping that exists.
  explicit FreshMapping(std::size_t size) : size_(size) {
    void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    data_ = at == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(at);
  }
  FreshMapping(const FreshMapping&) = delete;
  FreshMapping& operator=(const FreshMapping&) = delete;
  ~FreshMapping() {
    if (data_) ::munmap(data_, size_);
  }
  [[nodiscard]] std::uint8_t* data() const { return data_; }

  // How many of the pages in [offset, offset + length) are resident.
  [[nodiscard]] std::size_t resident_pages(std::size_t offset, std::size_t length) const {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // One status byte per page, rounded up: a length of 10000 with 4096-byte pages needs 3.
    std::vector<unsigned char> in((length + page - 1) / page);
    // A failing mincore reads as no resident page; only the low bit of each status byte means
    // resident.
    if (::mincore(data_ + offset, length, in.data()) != 0) return 0;
    std::size_t count = 0;
    for (unsigned char c : in) count += c & 1;
    return count;
  }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_;
};

TEST(FreshMemory, PopulatesTheWholePagesOfALargeBlockAndKeepsItsBytes) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Four pages beyond the threshold leave whole pages inside the block even after its ragged ends
  // are trimmed.
  const std::size_t size = kPrepareAtLeast + 4 * page;
  FreshMapping map(size);
  ASSERT_NE(map.data(), nullptr);
  ASSERT_EQ(map.resident_pages(0, size), 0u) << "the mapping starts untouched";
  // A block that starts and ends inside a page: only the pages wholly inside it are its own.
  std::uint8_t* block = map.data() + 100;
  // The block starts 100 bytes in and ends 200 bytes before the mapping's end, so the first and
  // last pages are only partly its own.
  const std::size_t length = size - 100 - 200;
  if (!prepare_for_filling(block, length)) GTEST_SKIP() << "this kernel does not populate memory on advice";
  EXPECT_EQ(map.resident_pages(0, page), 0u) << "the first, shared page";
  EXPECT_EQ(map.resident_pages(size - page, page), 0u) << "the last, shared page";
  // Every page except the two shared ones is expected to be resident.
  EXPECT_EQ(map.resident_pages(page, size - 2 * page), size / page - 2);
  // Populated memory is still the zeroed memory it was.
  for (std::size_t at = 0; at < length; at += page / 2) ASSERT_EQ(block[at], 0) << at;
  std::memset(block, 0xab, length);
  EXPECT_EQ(block[length - 1], 0xab);
}

TEST(FreshMemory, LeavesSmallBlocksAndNothingAlone) {
  // One byte under the threshold, so the call must decline and leave every page untouched.
  const std::size_t size = kPrepareAtLeast - 1;
  FreshMapping map(size);
  ASSERT_NE(map.data(), nullptr);
  EXPECT_FALSE(prepare_for_filling(map.data(), size));
  EXPECT_EQ(map.resident_pages(0, size), 0u);
  EXPECT_FALSE(prepare_for_filling(nullptr, kPrepareAtLeast * 2));
}

// A file in memory whose byte at each position is a function of the position, so that a byte
// read into the wrong place shows.
UniqueFd file_of(std::size_t length) {
  UniqueFd fd(::memfd_create("fresh-memory-test", 0));
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  for (std::size_t done = 0; done < length;) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, length - done);
    // A short write continues from where it stopped; a failing one yields descriptor -1, which the
    // caller's ASSERT_GE reports.
    if (n <= 0) return UniqueFd(-1);
    done += static_cast<std::size_t>(n);
  }
  return fd;
}

// Must compute the same formula as file_of, since every filled byte is compared against it.
std::uint8_t byte_at(std::size_t i) { return static_cast<std::uint8_t>((i * 2654435761u) >> 13); }

TEST(FreshMemory, FillsFromAFileEveryByteInItsPlace) {
  constexpr std::size_t MiB = std::size_t{1} << 20;
  struct Case {
    const char* what;
    std::size_t file;  // the file's length now
    std::size_t size;  // the length it had when looked at: the block's
    std::uint64_t offset;
  };
  // Each case expects min(size, file - offset) bytes, or 0 when the file ends at or before offset:
  // the shrunken file gives kSliceAtLeast + 3 MiB of a 3 * kSliceAtLeast block, and the grown one
  // exactly the block.
  const Case cases[] = {
      {"nothing", 0, 0, 0},
      {"just under the advice's threshold", kPrepareAtLeast - 1, kPrepareAtLeast - 1, 0},
      {"the threshold", kPrepareAtLeast, kPrepareAtLeast, 0},
      {"just over it", kPrepareAtLeast + 1, kPrepareAtLeast + 1, 0},
      {"several slices, from an offset", 3 * kSliceAtLeast + 5 * MiB + 7, 3 * kSliceAtLeast + 5 * MiB, 7},
      {"a file that shrank into the second slice", kSliceAtLeast + 3 * MiB, 3 * kSliceAtLeast, 0},
      {"a file that shrank to nothing", 0, 2 * kSliceAtLeast, 0},
      {"a file that grew: only the block is read", 2 * kSliceAtLeast + 10, 2 * kSliceAtLeast, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const UniqueFd fd = file_of(c.file);
    ASSERT_GE(fd.get(), 0);
    // Off a page boundary, as an array inside an allocation may be.
    FreshMapping map(c.size + 4096 + 64);
    ASSERT_NE(map.data(), nullptr);
    // Starting 64 bytes in puts dest off a page boundary; the extra 4096 + 64 bytes in the mapping
    // absorb the shift.
    std::uint8_t* dest = map.data() + 64;
    const auto got = fill_from_file(fd.get(), dest, c.size, c.offset);
    ASSERT_TRUE(got) << std::strerror(got.error());
    const std::size_t expected = c.file > c.offset ? std::min(c.size, c.file - c.offset) : 0;
    ASSERT_EQ(*got, expected);
    for (std::size_t i = 0; i < expected; ++i) {
      if (dest[i] != byte_at(c.offset + i)) FAIL() << "byte " << i;
    }
    // Beyond the copied bytes the mapping must still read zero; one probe per 4096 bytes covers
    // each page of an anonymous mapping.
    for (std::size_t i = expected; i < c.size; i += 4096) ASSERT_EQ(dest[i], 0) << "past the file's end, " << i;
  }
}

TEST(FreshMemory, SlicesCoverTheBlockAndMeetOnHugePageBoundaries) {
  // Each slice after the first must begin at an address that is a multiple of this 2 MiB.
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  const std::size_t most = std::min(kMostFillers, usable_cores());
  // The addresses are only used for alignment and never dereferenced; the last start sits one byte
  // below a 2 MiB boundary.
  const std::pair<std::uintptr_t, std::size_t> blocks[] = {
      {0x7f0000000000, kSliceAtLeast - 1}, {0x7f0000000000, 2 * kSliceAtLeast},
      {0x7f0000000040, 256 * (std::size_t{1} << 20)}, {0x7f00001ff000, 3 * kSliceAtLeast + 12345},
      {0x7f0000000000 + huge - 1, 100 * kSliceAtLeast + 1}};
  for (const auto& [start, size] : blocks) {
    SCOPED_TRACE(size);
    const std::vector<FillSlice> slices = slices_of(start, size);
    ASSERT_FALSE(slices.empty());
    // Slice count is size / kSliceAtLeast clamped to [1, most]: kSliceAtLeast - 1 gives 0 and so a
    // single slice.
    EXPECT_EQ(slices.size(), std::clamp<std::size_t>(size / kSliceAtLeast, 1, most));
    std::size_t at = 0;
    for (const FillSlice& s : slices) {
      EXPECT_EQ(s.at, at);
      EXPECT_GT(s.length, 0u);
      if (s.at > 0) {
        EXPECT_EQ((start + s.at) % huge, 0u) << s.at;
      }
      at += s.length;
    }
    EXPECT_EQ(at, size);
  }
}

TEST(FreshMemory, FillingFromAFileGivesTheSystemsError) {
  FreshMapping map(2 * kSliceAtLeast);
  ASSERT_NE(map.data(), nullptr);
  // Reading from a directory descriptor fails with EISDIR, so the error checked comes from the
  // system rather than from the helper.
  const UniqueFd fd(::open("/", O_RDONLY | O_DIRECTORY));
  ASSERT_GE(fd.get(), 0);
  const auto got = fill_from_file(fd.get(), map.data(), 2 * kSliceAtLeast, 0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), EISDIR);
}

}  // namespace
}  // namespace korrin_desktop::platform
