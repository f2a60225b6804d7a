/*
 * Per-label path lists behind one mutex: set replaces a label's list, and take returns it once and
 * removes it.
 */
#include "files/handed_paths.hpp"

namespace korrin_desktop::files {

std::vector<std::string> HandedPaths::take(const std::string& label) {
  std::scoped_lock lock(mutex_);
  auto it = paths_.find(label);
  if (it == paths_.end()) return {};
  // Erasing the entry makes a later take for this label return empty until set runs again.
  auto paths = std::move(it->second);
  paths_.erase(it);
  return paths;
}

void HandedPaths::set(const std::string& label, std::vector<std::string> paths) {
  std::scoped_lock lock(mutex_);
  paths_.insert_or_assign(label, std::move(paths));
}

}  // namespace korrin_desktop::files
