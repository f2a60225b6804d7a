#include "files/launch.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "files/grants.hpp"
#include "app/window.hpp"

namespace korrin_desktop::files {
namespace {

bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;  // follows symbolic links
}

}  // namespace

std::optional<std::string> launch_path(std::string_view argument, std::string_view cwd) {
  if (argument.starts_with('-')) return std::nullopt;
  std::string path;
  if (argument.starts_with('/')) {
    path = argument;
  } else {
    // Joined as a path component; an unknown (empty) working folder leaves the name relative,
    // and a relative path never normalises.
    path = cwd;
    if (!path.empty() && !path.ends_with('/')) path += '/';
    path += argument;
  }
  if (!exists(path) || !normalize_path(path)) return std::nullopt;
  return path;
}

std::vector<std::string> launch_paths(const std::vector<std::string>& args, std::string_view cwd) {
  std::vector<std::string> paths;
  for (std::size_t i = 1; i < args.size(); ++i)
    if (auto path = launch_path(args[i], cwd)) paths.push_back(std::move(*path));
  return paths;
}

std::string open_files_script(const std::vector<std::string>& paths) {
  const std::string list = nlohmann::json(paths).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return "window.__krDesktopOpen&&window.__krDesktopOpen(" + list + ")";
}

void deliver_launch_files(Launch& launch, platform::App& app, const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  // One change for the whole batch: a start with thousands of paths writes grants.json once.
  grant_opened_all(app.state().get<Grants>(), paths);
  {
    std::scoped_lock lock(launch.mutex);
    if (!launch.page_ready) {
      launch.queued.insert(launch.queued.end(), paths.begin(), paths.end());
      return;
    }
  }
  if (platform::Window* main = app.get_window("main")) main->eval(open_files_script(paths));
}

void on_second_instance(platform::App& app, std::vector<std::string> args, std::string cwd) {
  deliver_launch_files(app.state().get<Launch>(), app, launch_paths(args, cwd));
  // The person started the program again: bring the window they already have to the front,
  // with or without files.
  if (platform::Window* main = app.get_window("main")) {
    main->unminimize();
    main->set_focus();
  }
}

std::vector<std::string> kr_launch_files(const std::string& window_label, HandedPaths& handed, Launch& launch) {
  if (window_label == "main") {
    std::scoped_lock lock(launch.mutex);
    launch.page_ready = true;
    return std::exchange(launch.queued, {});
  }
  return handed.take(window_label);
}

}  // namespace korrin_desktop::files
