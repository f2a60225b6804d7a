/*
 * Implements the suite's window commands on top of the shared Suite state. Open arguments are read
 * from JSON as an object or a positional array, then checked by check_open, which changes nothing.
 * Only then does kr_windows_open take a window number, grant and hand over the paths, build the
 * window at the app's saved place and attach the event handler. That handler keeps the place in
 * memory, writes it to the file on close and tells the hub. Listing and focusing find app windows
 * by parsing the labels of the windows the application has now, and the hub hears of changes
 * through a script run in the main window.
 */
#include "windows/suite_commands.hpp"

#include <algorithm>
#include <limits>

#include "app/command_args.hpp"
#include "base/ascii.hpp"
#include "base/main_thread.hpp"
#include "base/failure.hpp"
#include "protocol/app_path.hpp"
#include "windows/places.hpp"
#include "windows/url_rules.hpp"
#include "windows/window_builder.hpp"
#include "wire/shell_names.hpp"

namespace korrin_desktop::windows {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

using platform::kAccountLabel;
using platform::kMainLabel;
constexpr std::string_view kAppPrefix = platform::kAppLabelPrefix;
constexpr std::size_t kMaxAppIdBytes = 32;
constexpr std::size_t kMaxSearchBytes = 512;
// A saved size smaller than this is raised to it when a window opens.
constexpr double kMinWidth = 960;
constexpr double kMinHeight = 600;
constexpr platform::LogicalSize kDefaultSize{1440, 900};

// The error texts of the commands; kUnknownApp gains the app id when the app's page does not
// resolve under the root.
constexpr std::string_view kNotTheSuite = "off: not the suite";
constexpr std::string_view kOnlyTheHub = "not_allowed: only the hub opens windows";
constexpr std::string_view kUnknownApp = "unknown app";
constexpr std::string_view kBadSearch = "bad search";
constexpr std::string_view kUnknownWindow = "unknown window";
constexpr std::string_view kNoHub = "no hub";

using platform::failure;

// The window number of a label: one or more decimal digits, optionally after one "+", at most
// 4294967295; leading zeros are allowed.
bool is_window_number(std::string_view text) {
  // "+" alone leaves an empty text and is refused, as is the empty label tail.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!platform::is_ascii_digit(c)) return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value never overflows: "4294967295" passes, while
    // "4294967296" fails at its last digit; "007" is 7.
    if (value > std::numeric_limits<std::uint32_t>::max()) return false;
  }
  return true;
}

// The error text reads like "invalid type: <what the value is>, expected a string".
std::string mismatch(const json& value, std::string_view expected) {
  return "invalid type: " + platform::describe_json(value) + ", expected " + std::string(expected);
}

std::expected<std::string, std::string> read_text(const json& value) {
  if (!value.is_string()) return std::unexpected(mismatch(value, "a string"));
  return value.get<std::string>();
}

std::expected<std::vector<std::string>, std::string> read_texts(const json& value) {
  if (!value.is_array()) return std::unexpected(mismatch(value, "a sequence"));
  std::vector<std::string> texts;
  for (const auto& item : value) {
    auto text = read_text(item);
    if (!text) return std::unexpected(text.error());
    texts.push_back(std::move(*text));
  }
  return texts;
}

// Reads the fields present, in the order app, paths, search; `app` is none when absent.
std::expected<OpenArgs, std::string> read_fields(const json* app, const json* paths, const json* search) {
  OpenArgs args;
  if (app != nullptr) {
    auto text = read_text(*app);
    if (!text) return std::unexpected(text.error());
    args.app = std::move(*text);
  }
  if (paths != nullptr) {
    auto texts = read_texts(*paths);
    if (!texts) return std::unexpected(texts.error());
    args.paths = std::move(*texts);
  }
  if (search != nullptr) {
    auto text = read_text(*search);
    if (!text) return std::unexpected(text.error());
    args.search = std::move(*text);
  }
  // Checked only after the other fields, so {"paths":5} reports the type of `paths` rather than
  // the missing `app`.
  if (app == nullptr) return std::unexpected(std::string("missing field `app`"));
  return args;
}

// The pointer points into `object` and is valid only while it lives.
const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::expected<OpenArgs, std::string> read_array_form(const json& items) {
  // Because the array is not empty, at(0) is never null, so the array form never reports a missing
  // `app`.
  if (items.empty()) return std::unexpected(std::string("invalid length 0, expected struct OpenArgs with 3 elements"));
  if (items.size() > 3)
    return std::unexpected("invalid length " + std::to_string(items.size()) + ", expected fewer elements in array");
  // Missing trailing elements become null and keep their defaults: ["notes"] gives no paths and an
  // empty search.
  const auto at = [&items](std::size_t i) { return i < items.size() ? &items[i] : nullptr; };
  return read_fields(at(0), at(1), at(2));
}

// Only the prefix is checked, unlike app_of_label, so any label starting with it counts.
bool is_app_label(std::string_view label) { return label.starts_with(kAppPrefix); }

// "notes" gives "apps/notes/index.html", relative to the app origin and to the web root.
std::string app_page(const std::string& app_id) { return "apps/" + app_id + "/index.html"; }

WindowEntry entry_of(const platform::Window& window, std::string app_id) {
  return WindowEntry{.id = window.label(), .app = std::move(app_id), .title = window.title(),
                     .focused = window.is_focused()};
}

// The saved place when it is still on a monitor, else the default size, maximized.
void place_new_window(platform::WindowBuilder& builder, const std::optional<Place>& saved) {
  if (!saved) {
    // With no saved place, the window opens at 1440 × 900 logical and maximized.
    builder.inner_size(kDefaultSize).maximized(true);
    return;
  }
  // A saved 800 × 500 becomes 960 × 600; the position is kept as saved.
  builder.inner_size({std::max<double>(saved->w, kMinWidth), std::max<double>(saved->h, kMinHeight)})
      .position({static_cast<double>(saved->x), static_cast<double>(saved->y)})
      .maximized(saved->maximized);
}

// The events of an app window: moves and resizes update the app's place in memory, a close
// request saves it to the file, and destruction saves it again, drops the window's pending
// launch paths and tells the hub. Gaining the focus tells the hub too (main thread).
void on_app_window_event(platform::App& app, const std::string& app_id, const std::string& label,
                         platform::Window& window, const platform::WindowEvent& event) {
  // The Suite is looked up in the app's state on each event.
  auto& suite = app.state().get<Suite>();
  if (is_move_or_resize(event)) {
    // Moves and resizes only update the map in memory, so a drag causes no file writes; the file
    // is written on close request and on destruction.
    suite.set_place(app_id, read_place(window));
    return;
  }
  if (std::holds_alternative<platform::window_event::CloseRequested>(event)) {
    remember_place(suite, app_id, read_place(window));
    return;
  }
  if (std::holds_alternative<platform::window_event::Destroyed>(event)) {
    // The copy is taken and its lock released before remember_place takes the lock again.
    if (const auto place = suite.place_of(app_id)) remember_place(suite, app_id, *place);
    (void)suite.handed_paths.take(label);
    notify_hub(app, WindowChange::closed, label);
    return;
  }
  // Only gaining the focus is reported; losing it is not.
  if (const auto* focus = std::get_if<platform::window_event::Focused>(&event); focus && focus->focused)
    notify_hub(app, WindowChange::focus, label);
}

void watch_app_window(platform::App& app, platform::Window& window, const std::string& app_id,
                      const std::string& label) {
  // The app is captured by reference and must outlive the window; the id and label are copied into
  // the handler.
  window.on_event([&app, app_id, label](platform::Window& w, const platform::WindowEvent& event) {
    on_app_window_event(app, app_id, label, w, event);
  });
}

}  // namespace

std::optional<std::string> app_of_label(std::string_view label) {
  if (label == kMainLabel) return std::string(kHubApp);
  if (!label.starts_with(kAppPrefix)) return std::nullopt;
  const std::string_view rest = label.substr(kAppPrefix.size());
  // The last dash splits the id from the number: "app-notes-12" gives "notes", while "app-notes"
  // has no dash after the prefix and "app-notes-" has an empty number, so both give none.
  const std::size_t dash = rest.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  if (!is_window_number(rest.substr(dash + 1))) return std::nullopt;
  return std::string(rest.substr(0, dash));
}

bool is_app_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxAppIdBytes) return false;
  return std::ranges::all_of(id, [](char c) { return platform::is_ascii_lower(c) || platform::is_ascii_digit(c); });
}

bool is_search(std::string_view search) {
  if (search.empty()) return true;
  // A non-empty search must begin with "?": "?doc=1" passes, "doc=1" does not.
  if (search.size() > kMaxSearchBytes || search.front() != '?') return false;
  return std::ranges::all_of(search, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes 33 to 126 are the visible ASCII characters, so a space, control bytes and non-ASCII
    // bytes are refused, as are "#" and "\".
    return byte >= 33 && byte <= 126 && c != '#' && c != '\\';
  });
}

std::expected<OpenArgs, std::string> read_open_args(const json& value) {
  // Anything that is neither an array nor an object is refused as "expected struct OpenArgs".
  if (value.is_array()) return read_array_form(value);
  if (!value.is_object()) return std::unexpected(mismatch(value, "struct OpenArgs"));
  return read_fields(member(value, "app"), member(value, "paths"), member(value, "search"));
}

std::expected<void, std::string> check_open(const std::string& caller_label, const Suite& suite,
                                            files::Grants& grants, const OpenArgs& args) {
  if (!suite.suite_mode) return failure(kNotTheSuite);
  if (caller_label != kMainLabel) return failure(kOnlyTheHub);
  // The hub's own id is refused even though it is well formed, so the hub cannot open a second hub
  // window.
  if (!is_app_id(args.app) || args.app == kHubApp) return failure(kUnknownApp);
  // The app exists only if its index page resolves under the web root; the error then names the
  // app.
  if (!protocol::resolve_app_path(suite.root, "/" + app_page(args.app)))
    return std::unexpected(std::string(kUnknownApp) + " " + args.app);
  if (!is_search(args.search)) return failure(kBadSearch);
  // The first path that is not granted is named in the error; none are granted or handed until
  // every check passes.
  for (const auto& path : args.paths)
    if (!files::is_granted(grants, path)) return std::unexpected("not_allowed: " + path);
  return {};
}

std::expected<ordered_json, std::string> kr_windows_open(platform::App& app, const std::string& caller_label,
                                                         Suite& suite, files::Grants& grants, const OpenArgs& args) {
  platform::assert_main_thread();
  // Checking first means a refused call leaves the window number, the grants and the handed paths
  // untouched.
  if (auto checked = check_open(caller_label, suite, grants, args); !checked) return std::unexpected(checked.error());
  // A label like "app-notes-3"; numbers are shared by all apps, so labels are never reused within
  // a run.
  const std::string label = std::string(kAppPrefix) + args.app + "-" + std::to_string(suite.take_window_number());
  files::grant_opened_all(grants, args.paths);
  // Only windows opened with paths get an entry, which the window takes later or which is dropped
  // when the window is destroyed.
  if (!args.paths.empty()) suite.handed_paths.set(label, args.paths);
  // For example, "apps/notes/index.html?doc=1" resolved against the app origin.
  const platform::Url url = app_url(app_page(args.app) + args.search);
  // The app's saved place, passed through visible_place against the monitors there are now.
  const auto saved = visible_place(suite.place_of(args.app), app.monitors());

  auto builder = window_builder(app, label, url, args.app);
  place_new_window(builder, saved);
  auto built = builder.build();
  if (!built) return std::unexpected(built.error());
  allow_script_popups(**built);
  // The handler and the hub notice come only after a successful build, so a failed build tells the
  // hub nothing.
  watch_app_window(app, **built, args.app, label);
  notify_hub(app, WindowChange::opened, label);
  return ordered_json{{"id", label}};
}

void sort_window_entries(std::vector<WindowEntry>& entries) {
  std::ranges::stable_sort(entries, [](const WindowEntry& a, const WindowEntry& b) {
    const bool a_main = a.id == kMainLabel;
    const bool b_main = b.id == kMainLabel;
    // "main" sorts before every other label; two non-main entries fall through to byte order.
    if (a_main != b_main) return a_main;
    return a.id < b.id;  // char_traits<char> compares the bytes as unsigned
  });
}

ordered_json window_entries_json(const std::vector<WindowEntry>& entries) {
  ordered_json list = ordered_json::array();
  for (const auto& e : entries)
    list.push_back(ordered_json{{"id", e.id}, {"app", e.app}, {"title", e.title}, {"focused", e.focused}});
  return list;
}

std::expected<ordered_json, std::string> kr_windows_list(platform::App& app, const Suite& suite) {
  if (!suite.suite_mode) return failure(kNotTheSuite);
  std::vector<WindowEntry> entries;
  for (const platform::Window* window : app.windows())
    if (auto app_id = app_of_label(window->label())) entries.push_back(entry_of(*window, std::move(*app_id)));
  sort_window_entries(entries);
  return window_entries_json(entries);
}

std::expected<json, std::string> kr_windows_focus(platform::App& app, const Suite& suite, const std::string& id) {
  if (!suite.suite_mode) return failure(kNotTheSuite);
  // The id must parse as the hub or an app window before lookup, so the sign-in window and popups
  // cannot be focused by id.
  platform::Window* window = app_of_label(id) ? app.get_window(id) : nullptr;
  if (window == nullptr) return failure(kUnknownWindow);
  if (auto fronted = bring_to_front(*window); !fronted) return std::unexpected(fronted.error());
  return json(nullptr);
}

std::expected<json, std::string> kr_windows_focus_hub(platform::App& app, const Suite& suite) {
  if (!suite.suite_mode) return failure(kNotTheSuite);
  platform::Window* hub = app.get_window(kMainLabel);
  if (hub == nullptr) return failure(kNoHub);
  if (auto fronted = bring_to_front(*hub); !fronted) return std::unexpected(fronted.error());
  return json(nullptr);
}

json kr_close_window(platform::App& app, const std::string& caller_label) {
  // Any other caller gets null and its window stays open.
  if (caller_label != kAccountLabel && !is_app_label(caller_label)) return json(nullptr);
  if (platform::Window* window = app.get_window(caller_label)) window->close();
  return json(nullptr);
}

json kr_set_fullscreen(platform::App& app, const std::string& caller_label, bool on) {
  platform::Window* window = app.get_window(caller_label);
  // Nothing is done when the window is missing or already in the asked state.
  if (window == nullptr || window->is_fullscreen() == on) return json(nullptr);
  window->set_fullscreen(on);
  return json(nullptr);
}

std::expected<void, std::string> bring_to_front(platform::Window& window) {
  // The window is unminimized and shown before it takes the focus.
  window.unminimize();
  window.show();
  window.set_focus();
  return {};
}

std::string_view change_word(WindowChange change) {
  switch (change) {
    case WindowChange::opened:
      return "opened";
    case WindowChange::closed:
      return "closed";
    case WindowChange::focus:
      return "focus";
  }
  // Reached only for a value outside the enumerators.
  return "focus";
}

std::string window_change_script(const std::string& label, WindowChange change) {
  const ordered_json notice{{"id", label}, {"type", change_word(change)}};
  // Compact output; invalid UTF-8 in the label is replaced rather than thrown.
  const std::string text = notice.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  // The && guard makes the script do nothing when the page has no listener, e.g.
  // window.__krDesktopWindows&&window.__krDesktopWindows({"id":"app-notes-1","type":"opened"}).
  return "window.__krDesktopWindows&&window.__krDesktopWindows(" + text + ")";
}

void notify_hub(platform::App& app, WindowChange change, const std::string& label) {
  platform::Window* hub = app.get_window(kMainLabel);
  // With no main window there is no one to tell, and the change is dropped.
  if (hub == nullptr) return;
  hub->eval(window_change_script(label, change));
}

}  // namespace korrin_desktop::windows
