#include "windows/popups.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>

#include "files/downloads.hpp"
#include "desktop/opener.hpp"
#include "windows/url_rules.hpp"
#include "windows/window_builder.hpp"
#include "wire/shell_names.hpp"

namespace korrin_desktop::windows {
namespace {

constexpr std::int64_t kMinOverlapAcross = 64;
constexpr std::int64_t kMinOverlapDown = 32;

std::atomic<std::uint32_t> g_popup_counter{0};

const std::string kBlankPage = "about:blank";

bool overlaps(platform::PhysicalPosition p, platform::PhysicalSize s, const platform::Monitor& m) {
  const std::int64_t across = std::min<std::int64_t>(std::int64_t{p.x} + s.width, std::int64_t{m.position.x} + m.size.width) -
                              std::max<std::int64_t>(p.x, m.position.x);
  const std::int64_t down = std::min<std::int64_t>(std::int64_t{p.y} + s.height, std::int64_t{m.position.y} + m.size.height) -
                            std::max<std::int64_t>(p.y, m.position.y);
  return across >= kMinOverlapAcross && down >= kMinOverlapDown;
}

void place_popup(platform::Window& popup) {
  platform::App& app = popup.app();
  std::optional<platform::Monitor> target;
  if (platform::Window* main = app.get_window(platform::kMainLabel)) target = app.monitor_of(*main);
  if (!target) target = app.primary_monitor();
  const auto asked = popup.requested_position();
  auto place = popup_place(asked.value_or(popup.outer_position()), popup.outer_size(), app.monitors(), target);
  if (!place) {
    if (asked) popup.set_outer_position(*asked);
    return;
  }
  popup.set_inner_size(place->inner_size);
  popup.set_outer_position(place->position);
}

}  // namespace

std::optional<PopupPlace> popup_place(platform::PhysicalPosition position, platform::PhysicalSize size,
                                      const std::vector<platform::Monitor>& monitors,
                                      const std::optional<platform::Monitor>& target) {
  for (const auto& m : monitors)
    if (overlaps(position, size, m)) return std::nullopt;
  if (!target) return std::nullopt;
  const auto w = std::min(size.width, target->size.width);
  const auto h = std::min(size.height, target->size.height);
  return PopupPlace{
      .position = {static_cast<std::int32_t>(target->position.x + static_cast<std::int64_t>(target->size.width - w) / 2),
                   static_cast<std::int32_t>(target->position.y + static_cast<std::int64_t>(target->size.height - h) / 2)},
      .inner_size = {w, h},
  };
}

std::optional<platform::WindowBuilder> on_new_window(platform::App& app, platform::Window& opener,
                                                     const std::string& title,
                                                     const platform::NewWindowRequest& request) {
  const std::string& asked = request.url.empty() ? kBlankPage : request.url;
  auto url = platform::Url::parse(asked);
  // A blank popup takes the origin of the document that opened it.
  const auto inherited = opener.accepts_commands() ? InheritedOrigin::App : InheritedOrigin::Other;
  if (!url || !is_own_url(*url, inherited)) {
    (void)app.component<platform::Opener>().open_url(asked);
    return std::nullopt;
  }
  const std::uint32_t number = g_popup_counter.fetch_add(1);
  platform::WindowBuilder builder(app, std::string(platform::kPopupLabelPrefix) + std::to_string(number), url->href());
  builder.title(title);
  builder.on_document_title_changed(on_title_changed);
  builder.on_download(files::on_download);
  builder.on_shown(place_popup);
  // A popup's page may navigate anywhere, so it reaches no command of the shell: the builder
  // gives it no document rule.
  return builder;
}

}  // namespace korrin_desktop::windows
