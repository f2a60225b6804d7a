#pragma once
// Shared state of the update feed and the person's automatic-check choice.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace korrin_desktop::updates {

struct Feed {
  std::string endpoint;
  std::string pubkey;
};

struct Updates {
  Updates(std::optional<Feed> feed_, std::optional<std::filesystem::path> file_)
      : feed(std::move(feed_)), file(std::move(file_)) {}

  const std::optional<Feed> feed;                   // none: this build has no update feed
  const std::optional<std::filesystem::path> file;  // updates.json, or none without a data folder

  std::mutex mutex;
};

}  // namespace korrin_desktop::updates
