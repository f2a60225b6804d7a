/*
 * Loads, restores, tracks and saves the geometry of the windows whose labels pass the filter.
 * start reads the JSON file into states_ once; window_created then either restores a window from
 * its entry or records a fresh entry from the window as it is, and track keeps that entry current
 * from move, resize and close events. save and exit refresh every open tracked window and write
 * the whole map. format_window_states writes every member that read_state requires, so an entry it
 * writes reads back whole.
 */
#include "desktop/window_state.hpp"

#include <nlohmann/json.hpp>

#include <limits>

#include "app/app.hpp"
#include "fs/atomic_file.hpp"
#include "fs/small_file.hpp"
#include "base/main_thread.hpp"
#include "base/log.hpp"
#include "base/strict_json.hpp"
#include "app/window.hpp"

namespace korrin_desktop::platform {
namespace {

using nlohmann::json;

// Gives none for a missing key, a non-integer value or one outside Int's range. Unsigned values
// are checked only against the maximum, signed ones against both ends: a stored width of -1 is
// below zero and gives none, and an x of 3000000000 is above 2147483647 and gives none.
template <class Int>
std::optional<Int> integer_member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return std::nullopt;
    return static_cast<Int>(v);
  }
  const auto v = it->get<std::int64_t>();
  if (v < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
      v > static_cast<std::int64_t>(std::numeric_limits<Int>::max()))
    return std::nullopt;
  return static_cast<Int>(v);
}

std::optional<bool> bool_member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// All ten members are required: one missing or mistyped member drops the whole entry rather than
// filling in defaults. A width of 0 passes here; restore skips it.
std::optional<WindowState> read_state(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto width = integer_member<std::uint32_t>(value, "width");
  auto height = integer_member<std::uint32_t>(value, "height");
  auto x = integer_member<std::int32_t>(value, "x");
  auto y = integer_member<std::int32_t>(value, "y");
  auto prev_x = integer_member<std::int32_t>(value, "prev_x");
  auto prev_y = integer_member<std::int32_t>(value, "prev_y");
  auto maximized = bool_member(value, "maximized");
  auto visible = bool_member(value, "visible");
  auto decorated = bool_member(value, "decorated");
  auto fullscreen = bool_member(value, "fullscreen");
  if (!width || !height || !x || !y || !prev_x || !prev_y || !maximized || !visible || !decorated || !fullscreen)
    return std::nullopt;
  return WindowState{*width, *height, *x, *y, *prev_x, *prev_y, *maximized, *visible, *decorated, *fullscreen};
}

// The overlap test runs in 64 bits so that x plus width cannot overflow. The comparisons are
// strict, so a window that only touches a monitor's edge does not count: on a monitor at 0,0 sized
// 1920 by 1080, a window at x 1920 fails 1920 < 1920.
bool on_some_monitor(const std::vector<Monitor>& monitors, const WindowState& s) {
  for (const auto& m : monitors) {
    const std::int64_t left = m.position.x;
    const std::int64_t top = m.position.y;
    const std::int64_t right = left + m.size.width;
    const std::int64_t bottom = top + m.size.height;
    if (s.x < right && std::int64_t{s.x} + s.width > left && s.y < bottom && std::int64_t{s.y} + s.height > top)
      return true;
  }
  return false;
}

}  // namespace

WindowStates parse_window_states(std::string_view text, const WindowFilter& filter) {
  WindowStates states;
  // The strict reader: nothing but white space may follow the value (the general one stops at a
  // NUL byte as if the text ended there).
  const auto parsed = parse_strict_json(text);
  if (!parsed) return states;
  const json doc = to_nlohmann(*parsed);
  if (!doc.is_object()) return states;
  // A rejected or invalid entry leaves the others untouched. Because states_ holds only the
  // entries read here, entries the filter rejects vanish from the file at the next save.
  for (const auto& [label, value] : doc.items()) {
    if (!filter(label)) continue;
    if (auto state = read_state(value)) states.emplace(label, *state);
  }
  return states;
}

std::string format_window_states(const WindowStates& states) {
  // ordered_json keeps the members in the order written here; labels come from the ordered map.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [label, s] : states) {
    out[label] = nlohmann::ordered_json{
        {"width", s.width},         {"height", s.height},   {"x", s.x},
        {"y", s.y},                 {"prev_x", s.prev_x},   {"prev_y", s.prev_y},
        {"maximized", s.maximized}, {"visible", s.visible}, {"decorated", s.decorated},
        {"fullscreen", s.fullscreen},
    };
  }
  return out.dump(2);
}

WindowStateComponent::WindowStateComponent(std::string file_name, std::uint32_t flags, WindowFilter filter)
    : file_name_(std::move(file_name)), flags_(flags), filter_(std::move(filter)) {}

void WindowStateComponent::start(App& app) {
  // Without a config folder file_ stays empty. Windows are still tracked, but save returns an
  // error and exit logs nothing.
  if (!app.folders().app_config) return;
  file_ = *app.folders().app_config / file_name_;
  const auto text = read_small_file(*file_);
  // A missing or unreadable file leaves states_ empty, so every window starts with a fresh entry.
  if (!text) return;
  states_ = parse_window_states(*text, filter_);
}

void WindowStateComponent::window_created(App& app, Window& window) {
  if (!filter_(window.label())) return;
  if (auto it = states_.find(window.label()); it != states_.end()) {
    restore(app, window, it->second);
  } else {
    // The default entry is filled at once from the window with every configured flag, so the
    // window is saved even if it never moves or resizes.
    states_.emplace(window.label(), WindowState{});
    refresh(window, flags_);
  }
  track(window);
}

void WindowStateComponent::restore(App& app, Window& window, const WindowState& s) const {
  if (flags_ & StateFlags::decorations) window.set_decorations(s.decorated);
  if ((flags_ & StateFlags::size) && s.width > 0 && s.height > 0) window.set_inner_size({s.width, s.height});
  // A position on a monitor that is gone would put the window out of reach.
  if ((flags_ & StateFlags::position) && on_some_monitor(app.monitors(), s)) window.set_outer_position({s.x, s.y});
  if ((flags_ & StateFlags::maximized) && s.maximized) window.maximize();
  if ((flags_ & StateFlags::fullscreen) && s.fullscreen) window.set_fullscreen(true);
  // Only hides. A saved visible state of true leaves the window as it was created.
  if ((flags_ & StateFlags::visible) && !s.visible) window.hide();
}

void WindowStateComponent::track(Window& window) {
  window.on_event([this](Window& w, const WindowEvent& event) {
    auto it = states_.find(w.label());
    if (it == states_.end()) return;
    WindowState& s = it->second;
    if (const auto* moved = std::get_if<window_event::Moved>(&event)) {
      // Moves of a maximized or minimized window are ignored, so the entry keeps the position of
      // the normal window.
      if (!(flags_ & StateFlags::position) || w.is_maximized() || w.is_minimized()) return;
      s.prev_x = s.x;
      s.prev_y = s.y;
      s.x = moved->position.x;
      s.y = moved->position.y;
    } else if (std::holds_alternative<window_event::CloseRequested>(event) ||
               std::holds_alternative<window_event::Resized>(event)) {
      refresh(w, flags_);
    }
  });
}

// Uses the flags it is given, not flags_. Size and position are taken only from a window that is
// neither maximized nor minimized. The previous position shifts only when the position really
// changed, so a refresh that finds the window in place keeps it.
void WindowStateComponent::refresh(const Window& window, std::uint32_t flags) {
  auto it = states_.find(window.label());
  if (it == states_.end()) return;
  WindowState& s = it->second;
  const bool maximized = window.is_maximized();
  const bool minimized = window.is_minimized();
  if (flags & StateFlags::maximized) s.maximized = maximized;
  if (flags & StateFlags::fullscreen) s.fullscreen = window.is_fullscreen();
  if (flags & StateFlags::decorations) s.decorated = window.is_decorated();
  if (flags & StateFlags::visible) s.visible = window.is_visible();
  if ((flags & StateFlags::size) && !maximized && !minimized) {
    const auto size = window.inner_size();
    if (size.width > 0 && size.height > 0) {
      s.width = size.width;
      s.height = size.height;
    }
  }
  if ((flags & StateFlags::position) && !maximized && !minimized) {
    const auto position = window.outer_position();
    if (position.x != s.x || position.y != s.y) {
      s.prev_x = s.x;
      s.prev_y = s.y;
      s.x = position.x;
      s.y = position.y;
    }
  }
}

std::expected<void, std::string> WindowStateComponent::save(App& app, std::uint32_t flags) {
  assert_main_thread();
  for (Window* w : app.windows())
    if (filter_(w->label())) refresh(*w, flags);
  if (!file_) return std::unexpected(std::string("no application config folder"));
  // The whole map is written, including the entries of windows that are no longer open.
  return write_file_atomically(*file_, format_window_states(states_));
}

void WindowStateComponent::exit(App& app) {
  // Nobody is left to tell at exit; the next start finds the geometry of the last good save.
  if (auto saved = save(app, flags_); !saved && file_)
    log_warning("cannot save " + file_->string() + ": " + saved.error());
}

}  // namespace korrin_desktop::platform
