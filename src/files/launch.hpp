#pragma once
// Shared state of the launch files: paths waiting for the main page, and whether it has asked.

#include <mutex>
#include <string>
#include <vector>

namespace korrin_desktop::files {

struct Launch {
  std::mutex mutex;
  std::vector<std::string> queued;  // guarded by mutex
  bool page_ready = false;          // guarded by mutex
};

}  // namespace korrin_desktop::files
