#pragma once
// open(2) again when a signal cut it short: opening a pipe waits for its other end, and a
// signal may come meanwhile.
//
//   const int fd = platform::open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC);
//   if (fd < 0) return errno;

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>

namespace korrin_desktop::platform {

[[nodiscard]] inline int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd = -1;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace korrin_desktop::platform
