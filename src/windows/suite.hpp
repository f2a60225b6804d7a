#pragma once
// Shared state of the suite windows: the web root, where window places are kept, and whether
// this build is the suite's hub.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

namespace korrin_desktop::windows {

struct Suite {
  Suite(std::filesystem::path root_, std::optional<std::filesystem::path> places_path_, bool suite_mode_)
      : root(std::move(root_)), places_path(std::move(places_path_)), suite_mode(suite_mode_) {}

  const std::filesystem::path root;
  const std::optional<std::filesystem::path> places_path;
  const bool suite_mode;

  std::mutex mutex;
  std::uint32_t next_window_number = 1;  // guarded by mutex
};

}  // namespace korrin_desktop::windows
