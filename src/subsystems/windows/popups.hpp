#pragma once
// Page popups: a page's window.open of one of the app's own URLs opens a plain window of the
// shell ("popup-N", tied to the opener so that window.open returns a handle); any other URL goes
// to the default browser and the page gets null.
//
// A popup's page may navigate anywhere. While it shows a document of another origin, the
// popup's title begins with that origin's host ("example.com — Sign in"), as browsers show the
// address of a popup, so that an outside page cannot pass for a window of the shell. Of such a
// page's title the popup shows only what draws something, and no more than a title bar shows.

#include <optional>
#include <string>

#include "app/app.hpp"
#include "base/geometry.hpp"
#include "app/window.hpp"

namespace korrin_desktop::windows {

// Main thread. `title` is the title the window builder gave to `opener`. An empty address is
// about:blank, as in browsers: a blank popup of the opener's origin that the opener may write.
[[nodiscard]] std::optional<platform::WindowBuilder> on_new_window(platform::App& app, platform::Window& opener,
                                                                   const std::string& title,
                                                                   const platform::NewWindowRequest& request);

// The title of a popup that shows `uri` after its pages set `page_title` (the last non-empty
// one, or the title the popup started with). `left_app` says whether the popup has shown a
// document of another origin since the app's last one: an about:blank then is that origin's.
[[nodiscard]] std::string popup_title(std::string_view page_title, std::string_view uri, bool left_app);

// Where a popup at `position` with outer size `size` goes: unchanged (none) while it overlaps a
// monitor by at least 64 × 32, else centred on `target`, shrunk to fit it. Physical pixels.
struct PopupPlace {
  platform::PhysicalPosition position;
  platform::PhysicalSize inner_size;
};
[[nodiscard]] std::optional<PopupPlace> popup_place(platform::PhysicalPosition position, platform::PhysicalSize size,
                                                   const std::vector<platform::Monitor>& monitors,
                                                   const std::optional<platform::Monitor>& target);

}  // namespace korrin_desktop::windows
