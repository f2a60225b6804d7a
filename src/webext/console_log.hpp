#pragma once
// The page's console in the shell's log: what an app's scripts write with console.log and the
// like, and the errors nobody caught, as debug lines of the web process (whose standard error is
// the shell's), so that G_MESSAGES_DEBUG=korrin shows them beside the shell's own lines.
//
//   webkit_web_extension_initialize(extension) { ...; log_console_messages(extension); }

#include <webkit2/webkit-web-extension.h>

namespace korrin_desktop::webext {

// Logs the console messages of every page created from now on.
void log_console_messages(WebKitWebExtension* extension);

}  // namespace korrin_desktop::webext
