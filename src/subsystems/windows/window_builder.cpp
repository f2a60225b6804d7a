#include "windows/window_builder.hpp"

#include <webkit2/webkit2.h>

#include "files/downloads.hpp"
#include "desktop/opener.hpp"
#include "shell/bridge_script.hpp"
#include "shell/shell_flags.hpp"
#include "windows/popups.hpp"
#include "windows/url_rules.hpp"

namespace korrin_desktop::windows {
namespace {

constexpr platform::LogicalSize kMinInnerSize{960, 600};

void open_outside(platform::App& app, const std::string& url) {
  (void)app.component<platform::Opener>().open_url(url);  // nothing to tell the page if it fails
}

}  // namespace

platform::WindowBuilder window_builder(platform::App& app, std::string label, const platform::Url& url,
                                       std::string title) {
  const auto& flags = app.state().get<shell::ShellFlags>();
  platform::WindowBuilder builder(app, std::move(label), url.href());
  builder.title(title);
  builder.initialization_script(flags.script);
  shell::add_bridge_script(builder);
  builder.on_new_window([&app, title](platform::Window& opener, const platform::NewWindowRequest& request) {
    return on_new_window(app, opener, title, request);
  });
  builder.on_download(files::on_download);
  builder.on_document_title_changed(on_title_changed);
  builder.min_inner_size(kMinInnerSize);
  builder.on_navigation(
      [&app](platform::Window& window, const std::string& target) { return on_navigation(app, window, target); });
  // Only the app's own documents reach the commands, whatever the window shows meanwhile.
  builder.commands_from(is_app_document);
  return builder;
}

bool on_navigation(platform::App& app, platform::Window& window, const std::string& url) {
  auto parsed = platform::Url::parse(url);
  if (parsed) {
    // A blank or srcdoc document is most often made by the page now shown (or one of its frames).
    const auto inherited = window.accepts_commands() ? InheritedOrigin::App : InheritedOrigin::Other;
    if (is_own_url(*parsed, inherited)) return true;
    // A data: document carries its content in its URL and has an origin of its own that reaches
    // nothing of the shell; the app's pages use them in frames, and no browser would show them.
    if (parsed->scheme() == "data") return true;
  }
  open_outside(app, url);
  return false;
}

void on_title_changed(platform::Window& window, const std::string& title) {
  if (title.empty()) return;
  window.set_title(title);
}

void allow_script_popups(platform::Window& window) {
  window.with_webview([](WebKitWebView* view) {
    webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view), TRUE);
  });
}

}  // namespace korrin_desktop::windows
