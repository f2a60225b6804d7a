#pragma once
// Shared state of the files and folders that the person handed to the app.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korrin_desktop::files {

struct Grants {
  explicit Grants(std::optional<std::filesystem::path> file_) : file(std::move(file_)) {}

  const std::optional<std::filesystem::path> file;  // grants.json, or none without a data folder

  std::mutex mutex;
  std::vector<std::string> files;    // newest first; guarded by mutex
  std::vector<std::string> folders;  // newest first; guarded by mutex
};

}  // namespace korrin_desktop::files
