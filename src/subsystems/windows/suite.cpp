#include "windows/suite.hpp"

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

}  // namespace korrin_desktop::windows
