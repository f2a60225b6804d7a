#pragma once
// What a package's signature vouches for: the program, the version and the platform of the
// release it holds, as the publishing script writes them into minisign's trusted comment.
//
//   const std::string label = package_label("dunmere", "0.5.0", "linux-x86_64");  // "dunmere 0.5.0 linux-x86_64"
//   if (auto bound = check_package_label(signature.trusted_comment(), label); !bound) return bound;
//
// A signature checks only that the key's owner signed the bytes. Without the label, whoever
// controls the feed (or a stale mirror) could offer any build ever signed (an old, vulnerable
// one, or one for another machine) as the newest version; the label binds the signed package to
// the offer. The trusted comment is covered by the global signature, so it is checked only after
// that signature verifies.

#include <expected>
#include <string>
#include <string_view>

namespace korrin_desktop::platform {

// "PROGRAM VERSION PLATFORM", single blanks.
[[nodiscard]] std::string package_label(std::string_view program, std::string_view version, std::string_view platform);

// The trusted comment must be exactly the offer's label; the error names both.
[[nodiscard]] std::expected<void, std::string> check_package_label(std::string_view trusted_comment,
                                                                   std::string_view label);

}  // namespace korrin_desktop::platform
