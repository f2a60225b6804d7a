#pragma once
// The window-state component: keeps the size, position and states of the windows that its filter
// accepts in one JSON file in the application config folder, restores them when such a window is
// created, and writes the file when the application exits or when asked to.
//
//   builder.component(std::make_unique<WindowStateComponent>(".window-state.json", StateFlags::all, is_main_label));
//   ...
//   app.component<WindowStateComponent>().save(app, StateFlags::all);

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/component.hpp"

namespace korrin_desktop::platform {

namespace StateFlags {
inline constexpr std::uint32_t size = 1;
inline constexpr std::uint32_t position = 2;
inline constexpr std::uint32_t maximized = 4;
inline constexpr std::uint32_t visible = 8;
inline constexpr std::uint32_t decorations = 16;
inline constexpr std::uint32_t fullscreen = 32;
inline constexpr std::uint32_t all = 63;
}  // namespace StateFlags

// One window's saved state, in physical pixels; the members are written in this order.
struct WindowState {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  // The position before the latest move, kept so that a move made by maximizing can be undone.
  std::int32_t prev_x = 0;
  std::int32_t prev_y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  bool operator==(const WindowState&) const = default;
};

using WindowStates = std::map<std::string, WindowState>;
using WindowFilter = std::function<bool(std::string_view label)>;

// Reads the file's content; an invalid file, or an entry missing a member or holding a value of
// the wrong type or range, gives nothing for that part. Only labels that `filter` accepts are kept.
[[nodiscard]] WindowStates parse_window_states(std::string_view text, const WindowFilter& filter);
// Indented form: one member per line, two spaces per level, no line break after the last brace.
[[nodiscard]] std::string format_window_states(const WindowStates& states);

class Window;

class WindowStateComponent final : public Component {
 public:
  WindowStateComponent(std::string file_name, std::uint32_t flags, WindowFilter filter);
  [[nodiscard]] std::string_view name() const override { return "window-state"; }
  void start(App& app) override;
  void window_created(App& app, Window& window) override;
  void exit(App& app) override;

  // Brings the saved state of every open tracked window up to date and writes the file (main thread).
  [[nodiscard]] std::expected<void, std::string> save(App& app, std::uint32_t flags);

 private:
  void restore(App& app, Window& window, const WindowState& state) const;
  void track(Window& window);
  void refresh(const Window& window, std::uint32_t flags);

  const std::string file_name_;
  const std::uint32_t flags_;
  const WindowFilter filter_;
  std::optional<std::filesystem::path> file_;
  WindowStates states_;
};

}  // namespace korrin_desktop::platform
