#pragma once
// Shared state of the suite windows: the web root, where window places are kept, the paths the
// hub handed to app windows that have not asked for them yet, and whether this build is the hub.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korrin_desktop::windows {

struct Suite {
  Suite(std::filesystem::path root_, std::optional<std::filesystem::path> places_path_, bool suite_mode_)
      : root(std::move(root_)), places_path(std::move(places_path_)), suite_mode(suite_mode_) {}

  // Removes and returns the paths stored for an app window, or nothing when there are none.
  [[nodiscard]] std::vector<std::string> take_pending_paths(const std::string& label) {
    std::scoped_lock lock(mutex);
    auto it = pending_paths.find(label);
    if (it == pending_paths.end()) return {};
    auto paths = std::move(it->second);
    pending_paths.erase(it);
    return paths;
  }

  const std::filesystem::path root;
  const std::optional<std::filesystem::path> places_path;
  const bool suite_mode;

  std::mutex mutex;
  std::map<std::string, std::vector<std::string>> pending_paths;  // guarded by mutex; per app-window label
  std::uint32_t next_window_number = 1;                           // guarded by mutex
};

}  // namespace korrin_desktop::windows
