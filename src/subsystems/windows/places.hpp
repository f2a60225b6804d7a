#pragma once
// Where the windows were. App windows of the suite: the last place of a window of each app, held
// in Suite's map and in places.json, so that the app's next window opens there while that place
// is still on a monitor. The main window: its state is the window-state component's; this adds
// the delayed save that writes it once a drag or resize has paused.
//
//   PlaceMap places = load_places(data_folder / "places.json");          // at start
//   auto saved = visible_place(suite.place_of("notes"), app.monitors());  // reopen there, or not
//   remember_place(suite, "notes", read_place(window));                 // suite.hpp: map and file
//   main.on_event([&app](platform::Window&, const platform::WindowEvent& e) { on_hub_window_event(app, e); });

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/geometry.hpp"
#include "app/window.hpp"

namespace korrin_desktop::platform {
class App;
}

namespace korrin_desktop::windows {


// The place of one window, all in logical pixels: the outer frame's top-left corner and the
// inner (web view) size, so that it goes back unchanged into the window builder.
struct Place {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  bool maximized = false;
  bool operator==(const Place&) const = default;
};

// Per app id.
using PlaceMap = std::map<std::string, Place>;

// The delay between the main window's last move or resize and the save of its state.
inline constexpr std::chrono::milliseconds kHubSaveDelay{700};

// places.json: an object of app ids whose places are objects (keys in any order, others
// ignored) or arrays of the five values; none for anything else, a single bad place included.
[[nodiscard]] std::optional<PlaceMap> parse_places(std::string_view text);
// The compact form: {"id":{"x":..,"y":..,"w":..,"h":..,"maximized":..},...}, no line break.
[[nodiscard]] std::string format_places(const PlaceMap& places);
// The places saved at `places_path`; an empty map when there is no path or the file is missing,
// unreadable or damaged in any way. The file is left as it is.
[[nodiscard]] PlaceMap load_places(const std::optional<std::filesystem::path>& places_path);

// A place from the framework's physical pixels: each value divided by `scale` and truncated
// toward zero, then clamped to its type. A scale that is not a positive number counts as 1.
[[nodiscard]] Place place_from_physical(platform::PhysicalPosition position, platform::PhysicalSize inner_size,
                                        double scale, bool maximized);
// Whether the event moves or resizes the window.
[[nodiscard]] bool is_move_or_resize(const platform::WindowEvent& event);
// The window's current place (main thread).
[[nodiscard]] Place read_place(const platform::Window& window);

// The place itself when a window there would overlap one of the monitors by at least 64 logical
// pixels across and 32 down; none otherwise, or without a place or monitors.
[[nodiscard]] std::optional<Place> visible_place(const std::optional<Place>& place,
                                                 const std::vector<platform::Monitor>& monitors);

// The events of the main window: each move or resize starts a delayed save of its state, and
// only the save of the last one in a burst writes (main thread).
void on_hub_window_event(platform::App& app, const platform::WindowEvent& event);
// Sleeps kHubSaveDelay, then, when no move or resize has come since the one of `generation`,
// saves the window-state component's windows with every flag on the main thread.
void save_hub_state_later(platform::App& app, std::uint32_t generation);

}  // namespace korrin_desktop::windows
