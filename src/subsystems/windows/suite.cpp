#include "windows/suite.hpp"

#include "base/log.hpp"
#include "fs/atomic_file.hpp"

namespace korrin_desktop::windows {

Suite::Suite(std::filesystem::path root_, std::optional<std::filesystem::path> places_path_, bool suite_mode_)
    : Suite(std::move(root_), places_path_, suite_mode_, load_places(places_path_)) {}

Suite::Suite(std::filesystem::path root_, std::optional<std::filesystem::path> places_path_, bool suite_mode_,
             PlaceMap places_)
    : root(std::move(root_)),
      places_path(std::move(places_path_)),
      suite_mode(suite_mode_),
      places(std::move(places_)) {}

std::optional<Place> Suite::place_of(const std::string& app_id) {
  std::scoped_lock lock(places_mutex);
  auto it = places.find(app_id);
  if (it == places.end()) return std::nullopt;
  return it->second;
}

void Suite::set_place(const std::string& app_id, const Place& place) {
  std::scoped_lock lock(places_mutex);
  places.insert_or_assign(app_id, place);
}

void remember_place(Suite& suite, const std::string& app_id, const Place& place) {
  // The lock stays held across the write, so that two writers cannot put an older map last.
  std::scoped_lock lock(suite.places_mutex);
  suite.places.insert_or_assign(app_id, place);
  if (!suite.places_path) return;
  // The map in memory is up to date either way; the page has nothing to do about a failed save.
  if (auto saved = platform::write_file_atomically(*suite.places_path, format_places(suite.places)); !saved)
    platform::log_warning("cannot save " + suite.places_path->string() + ": " + saved.error());
}

}  // namespace korrin_desktop::windows
