#include "app/folders.hpp"

#include <glib.h>

#include <system_error>

namespace korrin_desktop::platform {
namespace {

std::optional<std::filesystem::path> resource_folder(std::string_view program_name) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  const auto dir = exe.parent_path();
  if (std::filesystem::is_regular_file(dir / "CMakeCache.txt", ec)) return dir;
  return dir.parent_path() / "lib" / std::string(program_name);
}

std::optional<std::filesystem::path> under(const char* base, std::string_view identifier) {
  // GLib falls back to the home folder when the XDG variables are unset; an empty answer means
  // there is no home either.
  if (base == nullptr || *base == '\0') return std::nullopt;
  return std::filesystem::path(base) / std::string(identifier);
}

}  // namespace

Folders resolve_folders(std::string_view identifier, std::string_view program_name) {
  return Folders{
      .resource = resource_folder(program_name),
      .app_data = under(g_get_user_data_dir(), identifier),
      .app_config = under(g_get_user_config_dir(), identifier),
  };
}

}  // namespace korrin_desktop::platform
