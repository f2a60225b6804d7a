#pragma once
// Shared state of the updates: the feed this build checks, the person's automatic-check choice
// (kept in updates.json) and whether a check is under way.
//
//   state.manage(updates::load_updates(config.updates, app.folders().app_data));
//   if (updates::auto_enabled(state.get<updates::Updates>())) start_auto_check(app);
//
// `feed` and `prefs_file` never change after start, so they are read without a lock. The choice
// and the running flag each have their own lock, and no code holds both.

#include <filesystem>
#include <mutex>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "updates/update_config.hpp"

namespace korrin_desktop::updates {

class Updates {
 public:
  Updates(std::optional<UpdateConfig> feed_, std::optional<std::filesystem::path> prefs_file_,
          std::optional<bool> auto_choice)
      : feed(std::move(feed_)), prefs_file(std::move(prefs_file_)), auto_choice_(auto_choice) {}

  const std::optional<UpdateConfig> feed;                 // none: this build has no updates
  const std::optional<std::filesystem::path> prefs_file;  // none without an application data folder

  // The person's choice: set, then saved to updates.json under the same lock (an error saving
  // is dropped: the choice still holds until the process ends).
  void choose_auto(bool on);
  [[nodiscard]] std::optional<bool> auto_choice() const;

  // Test-and-set: false when a check is already under way.
  [[nodiscard]] bool begin_check();
  void end_check();
  [[nodiscard]] bool checking() const;

 private:
  mutable std::mutex choice_mutex_;
  std::optional<bool> auto_choice_;
  mutable std::mutex checking_mutex_;
  bool checking_ = false;
};

// Accepts or drops the section of shell.json and reads updates.json from the application data
// folder (when there is one, feed or not).
[[nodiscard]] std::shared_ptr<Updates> load_updates(std::optional<UpdateConfig> section,
                                                    const std::optional<std::filesystem::path>& app_data);

// Whether the automatic check is on: never without a feed; else the person's choice, or the
// build's default while there is none.
[[nodiscard]] bool auto_enabled(const Updates& up);

// {"available":…,"auto":…}, in this order.
[[nodiscard]] nlohmann::ordered_json status_reply(bool available, bool auto_on);

[[nodiscard]] nlohmann::ordered_json kr_updates_status(const Updates& up);
[[nodiscard]] nlohmann::ordered_json kr_updates_set_auto(Updates& up, bool on);

}  // namespace korrin_desktop::updates
