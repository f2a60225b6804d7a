#pragma once
// The commands through which pages manage the windows of the suite: the hub opens app windows,
// any page lists and focuses them, a window closes itself or follows its page's fullscreen, and
// the hub page hears of windows that opened, closed or gained the focus.
//
//   auto args = read_open_args(request_args);                  // {"app":"notes","paths":[],"search":"?doc=1"}
//   if (!args) return reject(invalid_args("args", "kr_windows_open", args.error()));
//   auto opened = kr_windows_open(app, caller_label, suite, grants, *args);  // {"id":"app-notes-1"}
//   auto listed = kr_windows_list(app, suite);                 // [{"id":"main","app":"plenark",...},...]
//
// Every command here runs on the main thread. The shell keeps no list of its windows: each call
// asks the application for the windows it has at that moment.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "files/grants.hpp"
#include "app/app.hpp"
#include "app/window.hpp"
#include "windows/suite.hpp"

namespace korrin_desktop::windows {

// The app id of the hub, shown by the main window in suite mode.
inline constexpr std::string_view kHubApp = "plenark";

// The app id of a window label: "main" is the hub, "app-ID-N" is app ID (N an unsigned 32-bit
// decimal, optionally after one "+"); the sign-in window and popups have none.
[[nodiscard]] std::optional<std::string> app_of_label(std::string_view label);

// An app id that may be opened: 1 to 32 bytes of lower-case ASCII letters and digits.
[[nodiscard]] bool is_app_id(std::string_view id);
// A search text that may be appended to an app page's URL: empty, or "?" and at most 511 more
// visible ASCII bytes other than "#" and "\".
[[nodiscard]] bool is_search(std::string_view search);

// The argument `args` of kr_windows_open.
struct OpenArgs {
  std::string app;
  std::vector<std::string> paths;
  std::string search;
  bool operator==(const OpenArgs&) const = default;
};

// From an object with `app` (required), `paths` and `search` (other keys ignored), or an array
// of one to three of them in that order. The error is the reader's description of the mismatch,
// without the dispatcher's "invalid args" frame.
[[nodiscard]] std::expected<OpenArgs, std::string> read_open_args(const nlohmann::json& value);

// The seven checks of kr_windows_open, in order; the first that fails gives its error text.
// They change nothing, so a refused call takes no number and grants nothing.
[[nodiscard]] std::expected<void, std::string> check_open(const std::string& caller_label, const Suite& suite,
                                                          files::Grants& grants, const OpenArgs& args);

// Opens a window of the app for the hub; the reply is {"id": label}.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> kr_windows_open(platform::App& app,
                                                                                 const std::string& caller_label,
                                                                                 Suite& suite, files::Grants& grants,
                                                                                 const OpenArgs& args);

// One element of the reply of kr_windows_list.
struct WindowEntry {
  std::string id;
  std::string app;
  std::string title;
  bool focused = false;
  bool operator==(const WindowEntry&) const = default;
};

// The list order: "main" first, then by label bytes, stably.
void sort_window_entries(std::vector<WindowEntry>& entries);
// The reply form: an array of {"id","app","title","focused"} in that key order.
[[nodiscard]] nlohmann::ordered_json window_entries_json(const std::vector<WindowEntry>& entries);

// The hub and the app windows that are open now.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> kr_windows_list(platform::App& app,
                                                                                 const Suite& suite);
// Brings the hub or app window `id` to the front; null.
[[nodiscard]] std::expected<nlohmann::json, std::string> kr_windows_focus(platform::App& app, const Suite& suite,
                                                                          const std::string& id);
// Brings the hub to the front; null.
[[nodiscard]] std::expected<nlohmann::json, std::string> kr_windows_focus_hub(platform::App& app, const Suite& suite);
// Asks the calling window to close when it is the sign-in window or an app window, as its close
// button would; any other window stays. Always null.
[[nodiscard]] nlohmann::json kr_close_window(platform::App& app, const std::string& caller_label);
// Makes the calling window fullscreen or not, only when that changes its state. Always null.
[[nodiscard]] nlohmann::json kr_set_fullscreen(platform::App& app, const std::string& caller_label, bool on);

// Leaves the minimized state, shows the window and gives it the keyboard focus.
[[nodiscard]] std::expected<void, std::string> bring_to_front(platform::Window& window);

// What happened to a window, as the hub page hears of it.
enum class WindowChange { opened, closed, focus };

[[nodiscard]] std::string_view change_word(WindowChange change);
// The script that hands {"id":label,"type":word} to the hub page's change listener, if it has one.
[[nodiscard]] std::string window_change_script(const std::string& label, WindowChange change);
// Runs that script in the main window, when there is one.
void notify_hub(platform::App& app, WindowChange change, const std::string& label);

}  // namespace korrin_desktop::windows
