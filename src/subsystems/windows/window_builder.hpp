#pragma once
// The one builder of the windows that show the app's own pages: the main window and the app
// windows of the suite. Each gets the flags script (and the page bridge after it), the page
// handlers and the minimum size; the caller adds the size and state, then builds.
//
//   auto built = window_builder(app, "main", app_url("index.html"), "Dunmere")
//                    .inner_size({1440, 900}).maximized(true).build();
//   if (built) allow_script_popups(**built);

#include <string>

#include "app/app.hpp"
#include "net/url.hpp"
#include "app/window.hpp"

namespace korrin_desktop::windows {

[[nodiscard]] platform::WindowBuilder window_builder(platform::App& app, std::string label, const platform::Url& url,
                                                     std::string title);

// Whether the page of `window` may go on to `url`; outside URLs go to the default browser
// instead (main thread).
[[nodiscard]] bool on_navigation(platform::App& app, platform::Window& window, const std::string& url);
// Follows the page's document title; an empty title leaves the window's title as it is.
void on_title_changed(platform::Window& window, const std::string& title);
// Lets page scripts open windows without a user gesture.
void allow_script_popups(platform::Window& window);

}  // namespace korrin_desktop::windows
