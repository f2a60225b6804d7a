/*
 * Holds the update state that the commands share and builds it at start from shell.json's section
 * and updates.json. The person's choice and the running flag sit behind separate mutexes, so a
 * slow save of the choice never delays a check's begin or end.
 */
#include "updates/updates.hpp"

#include "base/log.hpp"
#include "updates/prefs.hpp"
#include "wire/shell_names.hpp"

namespace korrin_desktop::updates {

// The save runs while choice_mutex_ is held, so two quick calls write updates.json in the same
// order as they set the choice in memory.
void Updates::choose_auto(bool on) {
  std::scoped_lock lock(choice_mutex_);
  auto_choice_ = on;
  if (!prefs_file) return;
  // The choice in memory holds for this run and the command still succeeds; the log says why the
  // next start will not know it.
  if (auto saved = save_prefs(*prefs_file, on); !saved)
    platform::log_warning("cannot save " + prefs_file->string() + ": " + saved.error());
}

std::optional<bool> Updates::auto_choice() const {
  std::scoped_lock lock(choice_mutex_);
  return auto_choice_;
}

// Testing and setting happen under one lock: of two callers racing here, only one gets true.
bool Updates::begin_check() {
  std::scoped_lock lock(checking_mutex_);
  if (checking_) return false;
  checking_ = true;
  return true;
}

void Updates::end_check() {
  std::scoped_lock lock(checking_mutex_);
  checking_ = false;
}

bool Updates::checking() const {
  std::scoped_lock lock(checking_mutex_);
  return checking_;
}

// accept_feed runs here, so a section it rejects leaves feed empty and the status reports
// available and auto as false.
std::shared_ptr<Updates> load_updates(std::optional<UpdateConfig> section,
                                      const std::optional<std::filesystem::path>& app_data) {
  std::optional<std::filesystem::path> prefs_file;
  if (app_data) prefs_file = *app_data / platform::kUpdatesFileName;
  const Prefs prefs = prefs_file ? load_prefs(*prefs_file) : Prefs{};
  return std::make_shared<Updates>(accept_feed(std::move(section)), std::move(prefs_file), prefs.auto_check);
}

// For example, a feed with auto true and a saved choice of false gives false; with no saved choice
// it gives true.
bool auto_enabled(const Updates& up) {
  if (!up.feed) return false;
  return up.auto_choice().value_or(up.feed->auto_check);
}

nlohmann::ordered_json status_reply(bool available, bool auto_on) {
  nlohmann::ordered_json reply;
  reply["available"] = available;
  reply["auto"] = auto_on;
  return reply;
}

nlohmann::ordered_json kr_updates_status(const Updates& up) {
  return status_reply(up.feed.has_value(), auto_enabled(up));
}

// Without a feed the reply still says auto is false after choose_auto(true), though the choice is
// kept and saved.
nlohmann::ordered_json kr_updates_set_auto(Updates& up, bool on) {
  up.choose_auto(on);
  return status_reply(up.feed.has_value(), auto_enabled(up));
}

}  // namespace korrin_desktop::updates
