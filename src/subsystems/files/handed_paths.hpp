#pragma once
// The paths the hub handed to app windows that have not asked for them yet, per app-window label.
// The suite keeps them beside its windows; an app window's page takes its own once, through
// kr_launch_files.
//
//   handed.set("app-notes-" + std::to_string(n), paths);   // when the window opens
//   auto paths = handed.take("app-notes-1");               // once; then empty

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace korrin_desktop::files {

class HandedPaths {
 public:
  // Removes and returns the paths stored for an app window, or nothing when there are none.
  [[nodiscard]] std::vector<std::string> take(const std::string& label);
  // Replaces the paths stored for an app window.
  void set(const std::string& label, std::vector<std::string> paths);

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> paths_;  // guarded by mutex_
};

}  // namespace korrin_desktop::files
