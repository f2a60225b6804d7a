#pragma once
// Removes a temporary file when it goes out of scope, unless it was renamed into place.
//
//   platform::TempFileGuard cleanup(temp_path);
//   ... write, fsync ...
//   if (::rename(temp_path.c_str(), target.c_str()) == 0) cleanup.release();

#include <unistd.h>

#include <string>

namespace korrin_desktop::platform {

class TempFileGuard {
 public:
  explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  // A failure to remove is ignored: there is nobody left to tell.
  ~TempFileGuard() {
    if (!released_) ::unlink(path_.c_str());
  }

  void release() { released_ = true; }

 private:
  std::string path_;
  bool released_ = false;
};

}  // namespace korrin_desktop::platform
