#pragma once
// A memory file filled in place and then sealed, to hand a large reply to a page's process: the
// bytes are written into it once as they arrive, and the page's process reads them from it.
//
//   auto file = platform::MemoryFile::create("korrin-reply", expected_size);
//   if (!file) return fail(file.error());
//   if (!platform::write_all(file->fd(), head) || !platform::write_all(file->fd(), body)) return fail(...);
//   auto sealed = std::move(*file).seal(total);          // nobody can change it any more
//   std::move(responder).resolve_fd(sealed->release(), 0, total);

#include <cstdint>
#include <expected>
#include <string>

#include "wire/unique_fd.hpp"

namespace korrin_desktop::platform {

class MemoryFile {
 public:
  // A new memory file of `size` bytes (zeros); it grows when written past its end (write_all.hpp
  // writes it in order from the start).
  [[nodiscard]] static std::expected<MemoryFile, std::string> create(const char* name, std::uint64_t size);

  // Cuts or grows the file to exactly `size` bytes and seals it against writing, growing and
  // shrinking, so that a reader's view of it cannot change.
  [[nodiscard]] std::expected<UniqueFd, std::string> seal(std::uint64_t size) &&;
  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  explicit MemoryFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace korrin_desktop::platform
