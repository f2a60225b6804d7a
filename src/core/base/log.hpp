#pragma once
// The shell's log: GLib's, under the one domain "korrin" that the build gives every target of
// ours, so that `G_MESSAGES_DEBUG=korrin` (or `all`) shows everything the shell says and a
// desktop's journal files it under one name.
//
//   if (auto saved = write_file_atomically(path, text); !saved)
//     platform::log_warning("cannot save " + path.string() + ": " + saved.error());
//
// A warning is for something the person loses without being told (a file that was not saved);
// such a line is written whatever G_MESSAGES_DEBUG says.

#include <glib.h>

#include <string_view>

namespace korrin_desktop::platform {

inline void log_warning(std::string_view text) {
  g_log(G_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "%.*s", static_cast<int>(text.size()), text.data());
}

inline void log_debug(std::string_view text) {
  g_log(G_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, "%.*s", static_cast<int>(text.size()), text.data());
}

}  // namespace korrin_desktop::platform
