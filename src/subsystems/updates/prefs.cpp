/*
 * Reads and writes the automatic-update choice. Parsing accepts the one-field record and yields an
 * unset choice on any error. Saving writes one of two fixed texts through an atomic replace.
 */
#include "updates/prefs.hpp"

#include <array>

#include "fs/atomic_file.hpp"
#include "fs/small_file.hpp"
#include "base/strict_json.hpp"

namespace korrin_desktop::updates {
namespace {

constexpr std::array<std::string_view, 1> kFields = {"auto"};

}  // namespace

Prefs parse_prefs(std::string_view text) {
  auto doc = platform::parse_record_json(text);
  if (!doc) return {};
  auto fields = platform::read_record(*doc, kFields, "struct Prefs");
  if (!fields) return {};
  auto choice = platform::read_optional_bool_field((*fields)[0], "auto");
  if (!choice) return {};
  return Prefs{.auto_check = *choice};
}

Prefs load_prefs(const std::filesystem::path& file) {
  const auto text = platform::read_small_file(file);
  if (!text) return {};
  return parse_prefs(*text);
}

// The two texts are fixed, so a saved file always parses back to the same choice.
std::string prefs_text(bool auto_check) { return auto_check ? R"({"auto":true})" : R"({"auto":false})"; }

std::expected<void, std::string> save_prefs(const std::filesystem::path& file, bool auto_check) {
  return platform::write_file_atomically(file, prefs_text(auto_check));
}

}  // namespace korrin_desktop::updates
