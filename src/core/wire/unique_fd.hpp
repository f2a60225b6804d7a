#pragma once
// A file descriptor that is closed when it goes out of scope, unless it is handed on.
//
//   platform::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
//   if (fd.get() < 0) return error(errno);
//   reply_with(fd.release());

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace korrin_desktop::platform {

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      (void)close();
      fd_ = other.release();
    }
    return *this;
  }
  ~UniqueFd() { (void)close(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

  // Closes now and returns the error number of a failing close (0 when it succeeded), which can
  // mean that written data never reached the disk. Linux releases the descriptor even when
  // close is interrupted, so EINTR is not retried.
  [[nodiscard]] int close() {
    if (fd_ < 0) return 0;
    if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) return errno;
    return 0;
  }

 private:
  int fd_;
};

}  // namespace korrin_desktop::platform
