#pragma once
// The shell's own version, and the User-Agent that carries it.
//
//   manifest.version = std::string(shell::kVersion);   // "0.4.0"
//
// Both are defined in version.cpp and nowhere else: it is the one object that differs between
// this build and the update tests' newer release (target dunmere-next), which compiles it again
// with another version and links it ahead of the libraries.

#include <string_view>

namespace korrin_desktop::shell {

// A semantic version: what kr_info reports and what updates compare against.
extern const std::string_view kVersion;
// How the shell names itself to the site and to the update feed.
extern const std::string_view kUserAgent;

}  // namespace korrin_desktop::shell
