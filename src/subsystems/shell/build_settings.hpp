#pragma once
// The build's own settings: the product's and the program's names, the application identifier
// and the maker's site, compiled into the program from the build configuration and read nowhere
// at run time. The one place the build_settings definitions are read (but the version:
// shell/version.hpp); everything else names these constants.
//
//   account::Account(std::string(shell::kSiteBase), ...);

#include <string_view>

namespace korrin_desktop::shell {

inline constexpr std::string_view kProductName = KORRIN_PRODUCT_NAME;
inline constexpr std::string_view kProgramName = KORRIN_PROGRAM;
// The site's domain in reverse order plus ".dunmere".
inline constexpr std::string_view kIdentifier = KORRIN_APP_IDENTIFIER;
// An HTTPS origin without a trailing slash, e.g. "https://korrin.app".
inline constexpr std::string_view kSiteBase = KORRIN_SITE_BASE;
// Shown to the person, and the user name of the token's credential-store item.
inline constexpr std::string_view kSiteHost = KORRIN_SITE_HOST;
// Every user token the site issues begins with these four characters.
inline constexpr std::string_view kTokenPrefix = KORRIN_TOKEN_PREFIX;

}  // namespace korrin_desktop::shell
