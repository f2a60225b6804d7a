#pragma once
// Launch files: paths named on the command line or by a second start of the program reach the
// main page, granted, through kr_launch_files or, once the page has asked, window.__krDesktopOpen.
//
//   auto paths = launch_paths(app.args(), cwd);       // at start
//   deliver_launch_files(launch, app, paths);          // queued until the main page asks

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "files/handed_paths.hpp"

namespace korrin_desktop::files {

struct Launch {
  std::mutex mutex;
  std::vector<std::string> queued;  // guarded by mutex; arrival order, duplicates kept
  bool page_ready = false;          // guarded by mutex; set by the main page's first kr_launch_files
};

// One argument as a launch path: options are skipped, a relative name is joined to `cwd`, and
// only a path at which something exists and that normalises counts (so a name that is not valid
// UTF-8 is left out: the page could reach it only under another name). The joined path is kept as
// built, not normalised.
[[nodiscard]] std::optional<std::string> launch_path(std::string_view argument, std::string_view cwd);
// The launch paths of a start: every argument after the program's own path, in order.
[[nodiscard]] std::vector<std::string> launch_paths(const std::vector<std::string>& args, std::string_view cwd);

// The script that hands paths to the main page.
[[nodiscard]] std::string open_files_script(const std::vector<std::string>& paths);

// Grants the paths and queues them for the main page, or hands them to it when it has asked
// already (main thread).
void deliver_launch_files(Launch& launch, platform::App& app, const std::vector<std::string>& paths);

// A second start of the program: its paths are delivered and the main window comes forward (main thread).
void on_second_instance(platform::App& app, std::vector<std::string> args, std::string cwd);

// The main page takes the queued paths once (and from then on gets them by script); an app
// window takes the paths the hub handed it.
[[nodiscard]] std::vector<std::string> kr_launch_files(const std::string& window_label, HandedPaths& handed,
                                                       Launch& launch);

}  // namespace korrin_desktop::files
