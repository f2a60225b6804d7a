#include "console_log.hpp"

#include <string>

namespace korrin_desktop::webext {
namespace {

const char* level_name(WebKitConsoleMessageLevel level) {
  switch (level) {
    case WEBKIT_CONSOLE_MESSAGE_LEVEL_INFO: return "info";
    case WEBKIT_CONSOLE_MESSAGE_LEVEL_LOG: return "log";
    case WEBKIT_CONSOLE_MESSAGE_LEVEL_WARNING: return "warning";
    case WEBKIT_CONSOLE_MESSAGE_LEVEL_ERROR: return "error";
    case WEBKIT_CONSOLE_MESSAGE_LEVEL_DEBUG: return "debug";
  }
  return "message";
}

// What wrote the message: "console.log" for the page's own call, "script error" for an error
// nobody caught, "network error" for a load that failed.
std::string kind(WebKitConsoleMessage* message) {
  const std::string level = level_name(webkit_console_message_get_level(message));
  switch (webkit_console_message_get_source(message)) {
    case WEBKIT_CONSOLE_MESSAGE_SOURCE_CONSOLE_API: return "console." + level;
    case WEBKIT_CONSOLE_MESSAGE_SOURCE_JAVASCRIPT: return "script " + level;
    case WEBKIT_CONSOLE_MESSAGE_SOURCE_NETWORK: return "network " + level;
    case WEBKIT_CONSOLE_MESSAGE_SOURCE_SECURITY: return "security " + level;
    case WEBKIT_CONSOLE_MESSAGE_SOURCE_OTHER: break;
  }
  return level;
}

// Checked before the line is built: most runs show no debug lines, and a chatty page would
// otherwise pay for every one of them.
bool debug_shown() { return !g_log_writer_default_would_drop(G_LOG_LEVEL_DEBUG, G_LOG_DOMAIN); }

void on_console_message(WebKitWebPage*, WebKitConsoleMessage* message, gpointer) {
  if (!debug_shown()) return;
  std::string line = "page " + kind(message) + ": ";
  if (const char* text = webkit_console_message_get_text(message)) line += text;
  const char* source = webkit_console_message_get_source_id(message);
  if (source != nullptr && *source != '\0')
    line += " (" + std::string(source) + ":" + std::to_string(webkit_console_message_get_line(message)) + ")";
  g_debug("%s", line.c_str());
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "console-message-sent", G_CALLBACK(on_console_message), nullptr);
}

}  // namespace

void log_console_messages(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}

}  // namespace korrin_desktop::webext
