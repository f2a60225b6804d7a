#include "windows/places.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "fs/small_file.hpp"
#include "base/main_thread.hpp"
#include "base/log.hpp"
#include "base/strict_json.hpp"
#include "desktop/window_state.hpp"

namespace korrin_desktop::windows {
namespace {

constexpr std::array<std::string_view, 5> kPlaceFields = {"x", "y", "w", "h", "maximized"};
constexpr std::int64_t kMinOverlapAcross = 64;
constexpr std::int64_t kMinOverlapDown = 32;

// One counter for the process: every move or resize of the main window takes the next value,
// and a delayed save goes ahead only while its value is still the latest.
std::atomic<std::uint32_t> hub_save_generation{0};

std::optional<Place> read_place_value(const platform::JsonValue& value) {
  const auto fields = platform::read_record(value, kPlaceFields, "struct Place");
  if (!fields) return std::nullopt;
  for (const auto* field : *fields)
    if (field == nullptr) return std::nullopt;
  const auto x = platform::as_i32(*(*fields)[0]);
  const auto y = platform::as_i32(*(*fields)[1]);
  const auto w = platform::as_u32(*(*fields)[2]);
  const auto h = platform::as_u32(*(*fields)[3]);
  const auto maximized = platform::as_bool(*(*fields)[4]);
  if (!x || !y || !w || !h || !maximized) return std::nullopt;
  return Place{.x = *x, .y = *y, .w = *w, .h = *h, .maximized = *maximized};
}

// The framework reports a scale it could not read as something other than a positive number.
double usable_scale(double scale) { return std::isfinite(scale) && scale > 0 ? scale : 1.0; }

template <class Int>
Int truncated(double value) {
  const double whole = std::trunc(value);
  if (whole <= static_cast<double>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
  if (whole >= static_cast<double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
  return static_cast<Int>(whole);
}

// Edges in 64 bits: a hand-edited place near the end of the 32-bit range must not wrap around
// onto a monitor.
struct Edges {
  std::int64_t left = 0;
  std::int64_t top = 0;
  std::int64_t right = 0;
  std::int64_t bottom = 0;
};

Edges edges_of(const Place& place) {
  return {place.x, place.y, std::int64_t{place.x} + place.w, std::int64_t{place.y} + place.h};
}

Edges logical_edges(const platform::Monitor& monitor) {
  const double scale = usable_scale(monitor.scale_factor);
  const std::int64_t left = truncated<std::int64_t>(monitor.position.x / scale);
  const std::int64_t top = truncated<std::int64_t>(monitor.position.y / scale);
  return {left, top, left + truncated<std::int64_t>(monitor.size.width / scale),
          top + truncated<std::int64_t>(monitor.size.height / scale)};
}

bool overlaps_enough(const Edges& a, const Edges& b) {
  const std::int64_t across = std::min(a.right, b.right) - std::max(a.left, b.left);
  const std::int64_t down = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
  return across >= kMinOverlapAcross && down >= kMinOverlapDown;
}

void save_hub_state(platform::App& app) {
  // Nobody is waiting for this save; the state is written again at exit.
  (void)app.component<platform::WindowStateComponent>().save(app, platform::StateFlags::all);
}

}  // namespace

std::optional<PlaceMap> parse_places(std::string_view text) {
  const auto doc = platform::parse_record_json(text);
  if (!doc) return std::nullopt;
  const auto* members = doc->object();
  if (members == nullptr) return std::nullopt;
  PlaceMap places;
  for (const auto& [app_id, value] : *members) {
    auto place = read_place_value(value);
    if (!place) return std::nullopt;
    places.insert_or_assign(app_id, *place);  // a repeated app id: the last one wins
  }
  return places;
}

std::string format_places(const PlaceMap& places) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [app_id, place] : places) {
    doc[app_id] = nlohmann::ordered_json{
        {"x", place.x}, {"y", place.y}, {"w", place.w}, {"h", place.h}, {"maximized", place.maximized},
    };
  }
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

PlaceMap load_places(const std::optional<std::filesystem::path>& places_path) {
  if (!places_path) return {};
  const auto text = platform::read_small_file(*places_path);
  if (!text) return {};
  return parse_places(*text).value_or(PlaceMap{});
}

Place place_from_physical(platform::PhysicalPosition position, platform::PhysicalSize inner_size, double scale,
                          bool maximized) {
  const double s = usable_scale(scale);
  return Place{
      .x = truncated<std::int32_t>(position.x / s),
      .y = truncated<std::int32_t>(position.y / s),
      .w = truncated<std::uint32_t>(inner_size.width / s),
      .h = truncated<std::uint32_t>(inner_size.height / s),
      .maximized = maximized,
  };
}

bool is_move_or_resize(const platform::WindowEvent& event) {
  return std::holds_alternative<platform::window_event::Moved>(event) ||
         std::holds_alternative<platform::window_event::Resized>(event);
}

Place read_place(const platform::Window& window) {
  return place_from_physical(window.outer_position(), window.inner_size(), window.scale_factor(),
                             window.is_maximized());
}

std::optional<Place> visible_place(const std::optional<Place>& place, const std::vector<platform::Monitor>& monitors) {
  if (!place) return std::nullopt;
  const Edges window = edges_of(*place);
  for (const auto& monitor : monitors)
    if (overlaps_enough(window, logical_edges(monitor))) return place;
  return std::nullopt;
}

void on_hub_window_event(platform::App& app, const platform::WindowEvent& event) {
  if (!is_move_or_resize(event)) return;
  const std::uint32_t generation = hub_save_generation.fetch_add(1) + 1;  // unsigned: wraps
  try {
    std::thread([&app, generation] { save_hub_state_later(app, generation); }).detach();
  } catch (const std::system_error&) {
    // Without a thread this event's save is skipped; the next move or the exit saves the state.
  }
}

void save_hub_state_later(platform::App& app, std::uint32_t generation) {
  std::this_thread::sleep_for(kHubSaveDelay);
  if (hub_save_generation.load() != generation) return;
  platform::run_on_main([&app, generation] {
    // A move that came while this task waited for the main loop has a save of its own coming.
    if (hub_save_generation.load() != generation) return;
    save_hub_state(app);
  });
}

}  // namespace korrin_desktop::windows
