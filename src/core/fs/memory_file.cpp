/*
 * Creates an anonymous memory file sized with ftruncate, which callers fill through fd() and then
 * seal by moving it into seal(), which sets the final size and returns the descriptor.
 */
#include "fs/memory_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korrin_desktop::platform {
namespace {

std::string error_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::expected<MemoryFile, std::string> MemoryFile::create(const char* name, std::uint64_t size) {
  // Sealing has to be allowed when the file is created: without MFD_ALLOW_SEALING, the later
  // F_ADD_SEALS fails.
  UniqueFd fd(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (fd.get() < 0) return std::unexpected(error_text("memory file"));
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return std::unexpected(error_text("memory file size"));
  return MemoryFile(std::move(fd));
}

std::expected<UniqueFd, std::string> MemoryFile::seal(std::uint64_t size) && {
  if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) return std::unexpected(error_text("memory file size"));
  // The write seal fails while any writable shared mapping of the file exists.
  if (::fcntl(fd_.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return std::unexpected(error_text("memory file seal"));
  return std::move(fd_);
}

}  // namespace korrin_desktop::platform
