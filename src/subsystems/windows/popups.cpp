#include "windows/popups.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <glib.h>
#include <webkit2/webkit2.h>

#include "base/or_default.hpp"
#include "base/utf8.hpp"
#include "files/downloads.hpp"
#include "desktop/opener.hpp"
#include "windows/url_rules.hpp"
#include "wire/shell_names.hpp"

namespace korrin_desktop::windows {
namespace {

constexpr std::int64_t kMinOverlapAcross = 64;
constexpr std::int64_t kMinOverlapDown = 32;

std::atomic<std::uint32_t> g_popup_counter{0};

const std::string kBlankPage = "about:blank";

// What a title bar shows of an outside page's title, in characters, the cut mark included.
constexpr std::size_t kShownTitleLength = 60;
constexpr std::string_view kCutMark = "\u2026";
constexpr std::string_view kHostSeparator = " \u2014 ";

// What a popup's title handler keeps between calls.
struct PopupTitle {
  std::string page_title;  // the last non-empty document title, or the popup's first title
  bool left_app = false;
};

std::string shown_host(const platform::Url& url) {
  if (url.scheme() == "blob")
    if (auto inner = platform::Url::parse(url.path()); inner && !inner->host().empty()) return inner->host();
  if (!url.host().empty()) return url.host();
  return std::string(url.scheme()) + ":";
}

bool is_blank(gunichar c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case 0x85:
      return true;
    default:
      break;
  }
  switch (g_unichar_type(c)) {
    case G_UNICODE_SPACE_SEPARATOR:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
      return true;
    default:
      return false;
  }
}

bool is_variation_selector(gunichar c) {
  return (c >= 0x180B && c <= 0x180D) || c == 0x180F || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF);
}

bool is_mark(gunichar c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
      return true;
    default:
      return false;
  }
}

// Characters that take no room of their own, or reorder what stands beside them: with them a
// page could pad its title out of sight or turn the host around.
bool draws_nothing(gunichar c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
      return true;
    default:
      break;
  }
  // Blank letters and symbols, and the default-ignorable code points that are not format ones
  // (in every Unicode version that GLib may bring).
  switch (c) {
    case 0x034F: case 0x115F: case 0x1160: case 0x17B4: case 0x17B5: case 0x180E:
    case 0x2065: case 0x2800: case 0x3164: case 0xFFA0:
      return true;
    default:
      break;
  }
  return (c >= 0xFFF0 && c <= 0xFFF8) || (c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0xE0000 && c <= 0xE0FFF);
}

// The characters of an outside page's title that draw something, each run of white space one
// blank, none at either end; at most one character more than a title bar shows, which tells
// that the title goes on.
std::vector<gunichar> visible_characters(std::string_view title) {
  const std::string text = platform::utf8_lossy(title);
  const char* const end = text.data() + text.size();
  std::vector<gunichar> kept;
  bool blank_before = false;
  for (const char* p = text.data(); p < end && kept.size() <= kShownTitleLength; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    if (is_blank(c)) {
      blank_before = !kept.empty();
      continue;
    }
    if (draws_nothing(c)) continue;
    if (is_variation_selector(c) && (kept.empty() || blank_before)) continue;
    if (blank_before) kept.push_back(' ');
    blank_before = false;
    kept.push_back(c);
  }
  return kept;
}

// What a popup shows of an outside page's title: the visible characters, cut to what a title
// bar shows. The cut keeps a character together with the marks that follow it.
std::string shown_page_title(std::string_view title) {
  std::vector<gunichar> kept = visible_characters(title);
  const bool cut = kept.size() > kShownTitleLength;
  if (cut) {
    std::size_t length = kShownTitleLength - 1;
    while (length > 0 && is_mark(kept[length])) --length;
    kept.resize(length == 0 ? kShownTitleLength - 1 : length);
    while (!kept.empty() && kept.back() == ' ') kept.pop_back();
  }
  std::string shown;
  for (const gunichar c : kept) {
    char bytes[6];
    shown.append(bytes, static_cast<std::size_t>(g_unichar_to_utf8(c, bytes)));
  }
  if (cut) shown += kCutMark;
  return shown;
}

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

std::string popup_title(std::string_view page_title, std::string_view uri, bool left_app) {
  auto url = platform::Url::parse(uri);
  if (!url) return std::string(page_title);
  const auto inherited = left_app ? InheritedOrigin::Other : InheritedOrigin::App;
  if (is_own_url(*url, inherited)) return std::string(page_title);
  // The host comes first, where no title of the page can push it out of the title bar.
  std::string title = url->scheme() == "about" ? std::string("about:") : shown_host(*url);
  const std::string shown = shown_page_title(page_title);
  if (!shown.empty()) title.append(kHostSeparator).append(shown);
  return title;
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
  // Called for each new title and each new address of the popup's page.
  builder.on_document_title_changed([kept = std::make_shared<PopupTitle>(PopupTitle{title})](
                                        platform::Window& popup, const std::string& page_title) {
    if (!page_title.empty()) kept->page_title = page_title;
    const char* uri = popup.webview() ? webkit_web_view_get_uri(popup.webview()) : nullptr;
    const std::string address = platform::or_default(uri, "");
    if (auto shown = platform::Url::parse(address); shown && shown->scheme() != "about")
      kept->left_app = !is_own_url(*shown);
    popup.set_title(popup_title(kept->page_title, address, kept->left_app));
  });
  builder.on_download(files::on_download);
  builder.on_shown(place_popup);
  // A popup's page may navigate anywhere, so it reaches no command of the shell: the builder
  // gives it no document rule.
  return builder;
}

}  // namespace korrin_desktop::windows
