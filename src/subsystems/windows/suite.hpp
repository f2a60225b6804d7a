#pragma once
// Shared state of the suite windows: the web root, where window places are kept and the places
// themselves, the paths the hub handed to app windows that have not asked for them yet, the
// number of the next app window, and whether this build is the suite at all.
//
//   auto suite = std::make_shared<Suite>(root, data_folder / "places.json", config.suite);  // loads places
//   const std::uint32_t n = suite->take_window_number();                 // 1, 2, 3, ...
//   suite->handed_paths.set("app-notes-" + std::to_string(n), paths);
//   auto paths = suite->handed_paths.take("app-notes-1");                // once; then empty
//
// Each map has its own lock (the handed paths theirs); no two are ever held together, nor across a call into GTK.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "files/handed_paths.hpp"
#include "windows/places.hpp"

namespace korrin_desktop::windows {

struct Suite {
  // Runs the load rule of places.json at `places_path_`.
  Suite(std::filesystem::path root_, std::optional<std::filesystem::path> places_path_, bool suite_mode_);
  Suite(std::filesystem::path root_, std::optional<std::filesystem::path> places_path_, bool suite_mode_,
        PlaceMap places_);

  // A copy of the app's saved place, if it has one.
  [[nodiscard]] std::optional<Place> place_of(const std::string& app_id);
  // Sets the app's place in memory only; remember_place also writes the file.
  void set_place(const std::string& app_id, const Place& place);

  // The number of a new app window; numbers are never given twice.
  [[nodiscard]] std::uint32_t take_window_number() { return next_window_number.fetch_add(1); }

  const std::filesystem::path root;
  const std::optional<std::filesystem::path> places_path;
  const bool suite_mode;

  // Owned by files, which hands them to the pages, so that files needs nothing of the suite.
  files::HandedPaths handed_paths;

  std::mutex places_mutex;
  PlaceMap places;  // guarded by places_mutex; per app id

  std::atomic<std::uint32_t> next_window_number{1};
};

// Stores the place in memory and rewrites places.json whole, atomically; a failed write leaves
// the file as it was and is logged.
void remember_place(Suite& suite, const std::string& app_id, const Place& place);

}  // namespace korrin_desktop::windows
