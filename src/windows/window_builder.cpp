/*
 * Builds the app's windows with one shared setup and holds the callbacks that keep navigation
 * inside them. window_builder gives each builder the shell flags' initialization script and the
 * bridge script, and routes new-window requests, downloads and title changes to their handlers.
 * on_navigation lets a URL load in place only if it parses and passes is_own_url. Any other URL
 * goes to the system opener and is cancelled in the view.
 */
#include "windows/window_builder.hpp"

#include <webkit2/webkit2.h>

#include "files/downloads.hpp"
#include "windows/bridge_script.hpp"
#include "windows/shell_flags.hpp"
#include "platform/opener.hpp"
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
  const auto& flags = app.state().get<core::ShellFlags>();
  platform::WindowBuilder builder(app, std::move(label), url.href());
  builder.title(title);
  builder.initialization_script(flags.script);
  core::add_bridge_script(builder);
  // The handler captures app by reference, so the App must outlive every window built here; title
  // is copied into the lambda.
  builder.on_new_window([&app, title](platform::Window&, const platform::NewWindowRequest& request) {
    return on_new_window(app, title, request);
  });
  builder.on_download(files::on_download);
  builder.on_document_title_changed(on_title_changed);
  builder.min_inner_size(kMinInnerSize);
  builder.on_navigation([&app](const std::string& target) { return on_navigation(app, target); });
  return builder;
}

bool on_navigation(platform::App& app, const std::string& url) {
  auto parsed = platform::Url::parse(url);
  if (parsed && is_own_url(*parsed)) return true;
  open_outside(app, url);
  return false;
}

void on_title_changed(platform::Window& window, const std::string& title) {
  // An empty document title is skipped, so the window keeps the title it was built with or was
  // last given.
  if (title.empty()) return;
  window.set_title(title);
}

void allow_script_popups(platform::Window& window) {
  window.with_webview([](WebKitWebView* view) {
    webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view), TRUE);
  });
}

}  // namespace korrin_desktop::windows
