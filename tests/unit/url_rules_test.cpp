#include "windows/url_rules.hpp"

#include <gtest/gtest.h>

#include "shell/shell_flags.hpp"

namespace korrin_desktop {
namespace {

// An empty relative path gives the origin with a single slash.
TEST(AppUrl, ResolvesAgainstTheAppOrigin) {
  struct Case {
    std::string_view relative;
    std::string_view href;
  };
  const Case cases[] = {
      {"index.html", "korrin://localhost/index.html"},
      {".shell/account.html", "korrin://localhost/.shell/account.html"},
      {"apps/plenark/index.html?doc=1", "korrin://localhost/apps/plenark/index.html?doc=1"},
      {"", "korrin://localhost/"},
  };
  for (const auto& c : cases) EXPECT_EQ(windows::app_url(c.relative).href(), c.href) << c.relative;
}

// A URL is own only with scheme korrin, host localhost in exactly that case and no port at all, so
// even :0 and :8080 are refused; credentials do not matter.
TEST(IsOwnUrl, OnlyTheAppOriginIsOwn) {
  using windows::InheritedOrigin;
  struct Case {
    std::string_view url;
    InheritedOrigin inherited;
    bool own;
  };
  // The inherited origin counts only for about:blank and about:srcdoc, which are own when they
  // inherit from the app; about:config, data: and javascript: stay refused either way.
  constexpr auto App = InheritedOrigin::App;
  constexpr auto Other = InheritedOrigin::Other;
  const Case cases[] = {
      {"korrin://localhost/index.html", Other, true},
      {"korrin://localhost/", Other, true},
      {"korrin://localhost", Other, true},
      {"korrin://user:pw@localhost/x", Other, true},  // credentials are no part of the origin
      {"korrin://localhost:8080/index.html", Other, false},
      {"korrin://localhost:0/", Other, false},
      {"korrin://other-host/index.html", Other, false},
      {"korrin://LOCALHOST/index.html", Other, false},  // hosts of the scheme keep their case
      {"korrin://localhost.evil/", Other, false},
      {"korrin:///index.html", Other, false},
      {"korrin:index.html", Other, false},
      {"blob:korrin://localhost/5d1c", Other, true},
      {"blob:korrin://localhost:8080/5d1c", Other, false},
      {"blob:korrin://other-host/5d1c", Other, false},
      {"blob:http://127.0.0.1:8000/5d1c", App, false},
      {"blob:http://korrin.localhost/5d1c", Other, false},
      {"blob:blob:korrin://localhost/5d1c", Other, false},
      {"blob:null/5d1c", Other, false},
      {"about:blank", App, true},
      {"about:srcdoc", App, true},
      {"about:blank#top", App, true},
      {"about:blank", Other, false},
      {"about:srcdoc", Other, false},
      {"about:config", App, false},
      {"data:text/html,hi", App, false},
      {"data:text/html,hi", Other, false},
      {"http://korrin.localhost/", Other, false},
      {"https://korrin.localhost:8443/a", Other, false},
      {"http://korrin.localhost:47615/index.html", App, false},
      {"HTTP://KORRIN.LOCALHOST/", Other, false},
      {"http://localhost/", Other, false},
      {"https://example.org/", Other, false},
      {"file:///etc/passwd", App, false},
      {"javascript:alert(1)", App, false},
      {"mailto:someone@example.org", Other, false},
  };
  // Every case must parse as a URL first, so the verdict comes from is_own_url, not from a parse
  // failure.
  for (const auto& c : cases) {
    auto url = platform::Url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(windows::is_own_url(*url, c.inherited), c.own) << c.url;
  }
}

// about:blank and about:srcdoc are refused here because the string alone does not show their
// origin; an empty or unparsable string is refused too.
TEST(IsAppDocument, JudgesTheMainFrameUriAndRefusesWhatItCannotTell) {
  struct Case {
    std::string_view uri;
    bool app;
  };
  const Case cases[] = {
      {"korrin://localhost/index.html", true},
      {"korrin://localhost/apps/notes/index.html?doc=1#top", true},
      {"blob:korrin://localhost/0b8e-4f", true},
      {"about:blank", false},  // the URI does not say which document it took its origin from
      {"about:srcdoc", false},
      {"data:text/html,<p>x", false},
      {"http://korrin.localhost:8000/", false},
      {"korrin://other-host/", false},
      {"korrin://localhost:1/", false},
      {"blob:http://127.0.0.1:8000/0b8e", false},
      {"", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(windows::is_app_document(c.uri), c.app) << c.uri;
}

// Compares whole strings, so the spacing and order of the two flags matter.
TEST(FlagsScript, IsTheExactOneLiner) {
  EXPECT_EQ(shell::flags_script(true, false), "window.__krShellFlags=Object.freeze({account:true,suite:false});");
  EXPECT_EQ(shell::flags_script(false, true), "window.__krShellFlags=Object.freeze({account:false,suite:true});");
}

}  // namespace
}  // namespace korrin_desktop

#include "windows/popups.hpp"

namespace korrin_desktop {
namespace {

using platform::Monitor;

// The first monitor spans x 0..1920 and y 0..1080, the second x 1920..3200 and y 0..1024. At
// (-436, 1048) a 500x400 popup reaches x 64 and overlaps the first monitor by 64 across and 32
// down, so it stays; one step less either way (-437 or 1049) makes it move.
TEST(PopupPlace, StaysWhileItOverlapsAMonitorBy64By32) {
  const std::vector<Monitor> monitors = {{{0, 0}, {1920, 1080}, 1}, {{1920, 0}, {1280, 1024}, 1}};
  const Monitor main = monitors[0];
  struct Case {
    platform::PhysicalPosition position;
    platform::PhysicalSize size;
    bool stays;
  };
  // The last case places the edges past the range of int (2147483000 + 4000000000), and the sum
  // must not wrap around into an overlap.
  const Case cases[] = {
      {{100, 80}, {500, 400}, true},
      {{1920 - 64, 0}, {500, 400}, true},      // 64 across on the first monitor
      {{1920 - 63, 2000}, {500, 400}, false},  // below both monitors
      {{-436, 1080 - 32}, {500, 400}, true},   // 64 across and 32 down at the corner
      {{-437, 1080 - 32}, {500, 400}, false},
      {{-436, 1080 - 31}, {500, 400}, false},
      {{3200 - 64, 500}, {300, 300}, true},    // on the second monitor
      {{2147483000, 2147483000}, {4000000000u, 4000000000u}, false},  // no overflow on the edges
  };
  // popup_place returns nothing when the popup stays, and a new place when it has to move.
  for (const auto& c : cases)
    EXPECT_EQ(!windows::popup_place(c.position, c.size, monitors, main).has_value(), c.stays)
        << c.position.x << "," << c.position.y;
}

TEST(PopupPlace, OffScreenIsCentredOnTheTargetAndShrunkToIt) {
  const std::vector<Monitor> monitors = {{{0, 0}, {1920, 1080}, 1}};
  // Centred on the 1920x1080 monitor: x is (1920 - 500) / 2 = 710 and y is (1080 - 400) / 2 = 340.
  auto place = windows::popup_place({5000, 3000}, {500, 400}, monitors, monitors[0]);
  ASSERT_TRUE(place);
  EXPECT_EQ(place->position, (platform::PhysicalPosition{710, 340}));
  EXPECT_EQ(place->inner_size, (platform::PhysicalSize{500, 400}));
  // A 2500x1501 popup is bigger than the monitor, so it shrinks to 1920x1080 and lands at the
  // origin.
  auto big = windows::popup_place({-9000, 0}, {2500, 1501}, monitors, monitors[0]);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->position, (platform::PhysicalPosition{0, 0}));
  EXPECT_EQ(big->inner_size, (platform::PhysicalSize{1920, 1080}));
  // Without a target monitor, an off-screen popup is left where it is.
  EXPECT_FALSE(windows::popup_place({-9000, 0}, {100, 100}, monitors, std::nullopt)) << "no target: stays";
}

}  // namespace
}  // namespace korrin_desktop

namespace korrin_desktop::windows {
namespace {

// An outside document in a popup may title itself as it likes; the popup's title then begins with
// the document's host, so that it cannot pass for a window of the shell.
TEST(PopupTitle, NamesTheHostOfEveryDocumentThatIsNotTheApps) {
  struct Case {
    std::string_view uri;
    bool left_app;
    std::string_view title;
  };
  const Case cases[] = {
      {"korrin://localhost/popup.html", false, "Sign in to korrin.app"},
      {"blob:korrin://localhost/6f1c", false, "Sign in to korrin.app"},
      {"about:blank", false, "Sign in to korrin.app"},
      {"https://example.com/login", false, "example.com \u2014 Sign in to korrin.app"},
      {"http://127.0.0.1:8123/x", true, "127.0.0.1 \u2014 Sign in to korrin.app"},
      {"http://korrin.localhost/", false, "korrin.localhost \u2014 Sign in to korrin.app"},
      {"korrin://evil/x", false, "evil \u2014 Sign in to korrin.app"},
      {"blob:https://example.com/6f1c", true, "example.com \u2014 Sign in to korrin.app"},
      {"data:text/html,<title>x</title>", true, "data: \u2014 Sign in to korrin.app"},
      {"about:blank", true, "about: \u2014 Sign in to korrin.app"},
  };
  // The prefix joins host and title with a blank, an em dash and a blank.
  for (const auto& c : cases)
    EXPECT_EQ(popup_title("Sign in to korrin.app", c.uri, c.left_app), c.title) << c.uri << " " << c.left_app;
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// After the host an outside page's title shows only what draws something, each run of white
// space as one blank, and no more than 60 characters of it, a cut marked by an ellipsis.
TEST(PopupTitle, ShowsOfAnOutsideTitleOnlyWhatATitleBarShows) {
  // When the cleaned title is empty, the host alone is shown, with no separator.
  const std::string host = "127.0.0.1 \u2014 ";
  struct Case {
    std::string page_title;
    std::string shown;  // after the host and its separator; empty: the host alone
  };
  // The limit counts code points after invisible characters are dropped and white space is
  // collapsed and trimmed; 61 letters become 59 plus an ellipsis, 60 in all. A cut that would
  // split e from its U+0301 accent drops the e as well, and a blank left at the cut goes too.
  const Case cases[] = {
      {"Sign in to korrin.app" + repeated("\u2800", 400), "Sign in to korrin.app"},
      {repeated("\u2800", 400) + "Sign in", "Sign in"},
      {"", ""},
      {"\u2800\u3164\u115F\u1160\uFFA0\u180E\u034F\u200B\u200C\u200D\u2060\u2064\uFEFF\u00AD\uFE0F"
       "\U000E0041\U0001BCA0 \t\r\n\u00A0\u3000\u2028",
       ""},
      {std::string("\x01\x1B[31m\x7F\0\u0085", 10), "[31m"},
      {"\u202Emoc.elpmaxe", "moc.elpmaxe"},
      {"Sign in\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069\u200E\u200F\u061C\u2061 now", "Sign in now"},
      {"  Sign\t\tin \u00A0\u3000\n\r\u2028to\u2003korrin.app  ", "Sign in to korrin.app"},
      {"Sign\u200Bin", "Signin"},
      {"\uFE0F\u2764\uFE0F \uFE0F\U0001F600", "\u2764\uFE0F \U0001F600"},
      {"a\xE2\x82z", "a\uFFFDz"},
      {repeated("a", 60), repeated("a", 60)},
      {repeated("a", 60) + repeated("\u2800", 9) + "  ", repeated("a", 60)},
      {repeated("a", 61), repeated("a", 59) + "\u2026"},
      {repeated("x", 10000), repeated("x", 59) + "\u2026"},
      {repeated("\u00E9", 10000), repeated("\u00E9", 59) + "\u2026"},
      {repeated("\U0001F600", 10000), repeated("\U0001F600", 59) + "\u2026"},
      {repeated("\u2800\u202E\u200B", 3000) + repeated("y", 10000), repeated("y", 59) + "\u2026"},
      // The cut keeps a letter and its accents together.
      {repeated("a", 57) + "e\u0301zz", repeated("a", 57) + "e\u0301\u2026"},
      {repeated("a", 58) + "e\u0301zz", repeated("a", 58) + "\u2026"},
      {repeated("a", 58) + " " + repeated("b", 10), repeated("a", 58) + "\u2026"},
  };
  for (const auto& c : cases) {
    const std::string title = popup_title(c.page_title, "http://127.0.0.1:8123/x", true);
    EXPECT_EQ(title, c.shown.empty() ? "127.0.0.1" : host + c.shown) << c.page_title.substr(0, 80);
  }
  // The app's own pages show their titles as they set them.
  const std::string own = "Sign in" + repeated("\u2800", 400);
  // 400 blank braille characters stay in an app page's title exactly as set.
  EXPECT_EQ(popup_title(own, "korrin://localhost/popup.html", false), own);
}

}  // namespace
}  // namespace korrin_desktop::windows
