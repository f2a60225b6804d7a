#include "desktop/opener.hpp"

#include <gio/gio.h>

namespace korrin_desktop::platform {

std::expected<void, std::string> Opener::open_url(const std::string& url) const {
  GError* error = nullptr;
  // GIO goes through the desktop portal when the program runs sandboxed.
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
  std::string text = error ? error->message : "cannot open URL";
  if (error) g_error_free(error);
  return std::unexpected(std::move(text));
}

}  // namespace korrin_desktop::platform
