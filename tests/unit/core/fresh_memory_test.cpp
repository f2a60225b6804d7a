#include "wire/fresh_memory.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace korrin_desktop::platform {
namespace {

// A fresh anonymous mapping, as a large allocation gets: no page of it touched yet.
class FreshMapping {
 public:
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
    std::vector<unsigned char> in((length + page - 1) / page);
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
  const std::size_t size = kPrepareAtLeast + 4 * page;
  FreshMapping map(size);
  ASSERT_NE(map.data(), nullptr);
  ASSERT_EQ(map.resident_pages(0, size), 0u) << "the mapping starts untouched";
  // A block that starts and ends inside a page: only the pages wholly inside it are its own.
  std::uint8_t* block = map.data() + 100;
  const std::size_t length = size - 100 - 200;
  if (!prepare_for_filling(block, length)) GTEST_SKIP() << "this kernel does not populate memory on advice";
  EXPECT_EQ(map.resident_pages(0, page), 0u) << "the first, shared page";
  EXPECT_EQ(map.resident_pages(size - page, page), 0u) << "the last, shared page";
  EXPECT_EQ(map.resident_pages(page, size - 2 * page), size / page - 2);
  // Populated memory is still the zeroed memory it was.
  for (std::size_t at = 0; at < length; at += page / 2) ASSERT_EQ(block[at], 0) << at;
  std::memset(block, 0xab, length);
  EXPECT_EQ(block[length - 1], 0xab);
}

TEST(FreshMemory, LeavesSmallBlocksAndNothingAlone) {
  const std::size_t size = kPrepareAtLeast - 1;
  FreshMapping map(size);
  ASSERT_NE(map.data(), nullptr);
  EXPECT_FALSE(prepare_for_filling(map.data(), size));
  EXPECT_EQ(map.resident_pages(0, size), 0u);
  EXPECT_FALSE(prepare_for_filling(nullptr, kPrepareAtLeast * 2));
}

}  // namespace
}  // namespace korrin_desktop::platform
