#pragma once
// The maker's site as this build knows it: build settings compiled into the program (see the
// README), never read at run time.

#include <string_view>

namespace korrin_desktop::account {

// An HTTPS origin without a trailing slash, e.g. "https://korrin.app".
inline constexpr std::string_view kSiteBase = KORRIN_SITE_BASE;
// Shown to the person, and the user name of the token's credential-store item.
inline constexpr std::string_view kSiteHost = KORRIN_SITE_HOST;
// Every user token the site issues begins with these four characters.
inline constexpr std::string_view kTokenPrefix = KORRIN_TOKEN_PREFIX;
inline constexpr std::string_view kUserAgent = "Korrin-desktop/" KORRIN_VERSION;

}  // namespace korrin_desktop::account
