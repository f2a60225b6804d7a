#pragma once
// updates.json: the person's own choice about the automatic update check.
//
//   Prefs prefs = updates::load_prefs(data_folder / "updates.json");   // unset when anything is off
//   (void)updates::save_prefs(data_folder / "updates.json", Prefs{.auto_check = true});
//
// The file is {"auto":true} or {"auto":false}: compact, no trailing line break. Reading is
// forgiving (a missing or broken file leaves the choice unset); writing replaces the file
// atomically, so that a crash while saving never leaves the person's choice half written.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korrin_desktop::updates {

struct Prefs {
  std::optional<bool> auto_check;  // "auto"; null and absent are unset

  bool operator==(const Prefs&) const = default;
};

// The record in object form ({"auto": true}) or array form ([true]); unset on any error.
[[nodiscard]] Prefs parse_prefs(std::string_view text);
[[nodiscard]] Prefs load_prefs(const std::filesystem::path& file);

// {"auto":true} or {"auto":false}.
[[nodiscard]] std::string prefs_text(bool auto_check);
// Creates the file's folders as needed and replaces the file with `prefs_text(auto_check)`.
[[nodiscard]] std::expected<void, std::string> save_prefs(const std::filesystem::path& file, bool auto_check);

}  // namespace korrin_desktop::updates
