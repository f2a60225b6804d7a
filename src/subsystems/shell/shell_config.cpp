/*
 * Reads shell.json into a ShellConfig. try_parse checks the record's shape against the seven field
 * names, then converts each field in order and stops at the first error. Both public readers turn
 * any error into a default ShellConfig, so one bad field discards every setting. read_shell_config
 * also logs why.
 */
#include "shell/shell_config.hpp"

#include <array>
#include <expected>
#include <system_error>

#include "base/log.hpp"
#include "base/strict_json.hpp"
#include "fs/small_file.hpp"

namespace korrin_desktop::shell {
namespace {

using platform::JsonValue;

// This order is the array form's field order. try_parse reads f[0] to f[6] by these positions, so
// reordering the names changes which value lands in which field.
constexpr std::array<std::string_view, 7> kShellFields = {"app",   "name",    "version", "headers",
                                                          "suite", "account", "updates"};

constexpr std::string_view kRefused = "shell.json refused, every setting takes its default: ";

template <typename T>
using Result = std::expected<T, std::string>;

// A missing field arrives as nullptr and gives nullopt rather than an error; other errors gain the
// "updates" field name.
Result<std::optional<UpdateConfig>> read_updates(const JsonValue* v) {
  if (v == nullptr) return std::optional<UpdateConfig>{};
  auto updates = updates::read_update_config(*v);
  if (!updates) return std::unexpected(platform::field_error("updates", updates.error()));
  return updates;
}

Result<ShellConfig> try_parse(std::string_view text) {
  auto doc = platform::parse_record_json(text);
  if (!doc) return std::unexpected(doc.error());
  auto fields = platform::read_record(*doc, kShellFields, "struct ShellConfig");
  if (!fields) return std::unexpected(fields.error());
  const auto& f = *fields;

  ShellConfig config;
  auto app = platform::read_string_field(f[0], "app");
  if (!app) return std::unexpected(app.error());
  config.app = std::move(*app);
  auto name = platform::read_string_field(f[1], "name");
  if (!name) return std::unexpected(name.error());
  config.name = std::move(*name);
  auto version = platform::read_string_field(f[2], "version");
  if (!version) return std::unexpected(version.error());
  config.version = std::move(*version);
  // headers may be absent; the map then stays empty.
  if (f[3] != nullptr) {
    auto headers = platform::as_string_map(*f[3]);
    if (!headers) return std::unexpected(platform::field_error("headers", headers.error()));
    config.headers = std::move(*headers);
  }
  auto suite = platform::read_bool_field(f[4], "suite");
  if (!suite) return std::unexpected(suite.error());
  config.suite = *suite;
  auto account = platform::read_optional_bool_field(f[5], "account");
  if (!account) return std::unexpected(account.error());
  config.account = *account;
  auto updates = read_updates(f[6]);
  if (!updates) return std::unexpected(updates.error());
  config.updates = std::move(*updates);
  return config;
}

}  // namespace

ShellConfig parse_shell_config(std::string_view text) {
  auto config = try_parse(text);
  // The error text is dropped here; only read_shell_config reports it.
  if (!config) return ShellConfig{};
  return std::move(*config);
}

ShellConfig read_shell_config(const std::filesystem::path& file) {
  // A folder, a missing file and a read error alike leave the defaults. The page is told nothing,
  // so the log is where a packager learns why the file's settings (sign-in off, say) do not hold.
  const auto text = platform::read_small_file(file);
  if (!text) {
    std::error_code ec;
    // Only a file that surely does not exist gets the quiet debug line. When existence cannot be
    // checked, or the path exists but could not be read, it is a warning.
    if (!std::filesystem::exists(file, ec) && !ec) {
      platform::log_debug("no shell.json at " + file.string() + "; every setting takes its default");
    } else {
      platform::log_warning(std::string(kRefused) + text.error());
    }
    return ShellConfig{};
  }
  auto config = try_parse(*text);
  if (!config) {
    platform::log_warning(std::string(kRefused) + file.string() + ": " + config.error());
    return ShellConfig{};
  }
  platform::log_debug("settings from " + file.string());
  return std::move(*config);
}

// An empty name counts as unset, so "name": "" falls back to the product name.
std::string display_name(const ShellConfig& config, std::string_view product_name) {
  if (!config.name.empty()) return config.name;
  return std::string(product_name);
}

}  // namespace korrin_desktop::shell
