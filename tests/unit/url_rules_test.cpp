#include "windows/url_rules.hpp"

#include <gtest/gtest.h>

#include "main/shell_flags.hpp"

namespace korrin_desktop {
namespace {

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

TEST(IsOwnUrl, AppSchemeAndLocalSchemesAreOwn) {
  struct Case {
    std::string_view url;
    bool own;
  };
  const Case cases[] = {
      {"korrin://localhost/index.html", true},
      {"korrin://elsewhere/x", true},
      {"about:blank", true},
      {"data:text/html,hi", true},
      {"blob:korrin://localhost/5d1c", true},
      {"http://korrin.localhost/", true},
      {"https://korrin.localhost:8443/a", true},
      {"HTTP://KORRIN.LOCALHOST/", true},
      {"ftp://korrin.localhost/", false},
      {"http://localhost/", false},
      {"https://korrin.localhost.example.org/", false},
      {"https://example.org/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"mailto:someone@example.org", false},
  };
  for (const auto& c : cases) {
    auto url = platform::Url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(windows::is_own_url(*url), c.own) << c.url;
  }
}

TEST(FlagsScript, IsTheExactOneLiner) {
  EXPECT_EQ(core::flags_script(true, false), "window.__krShellFlags=Object.freeze({account:true,suite:false});");
  EXPECT_EQ(core::flags_script(false, true), "window.__krShellFlags=Object.freeze({account:false,suite:true});");
}

}  // namespace
}  // namespace korrin_desktop
