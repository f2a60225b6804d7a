#pragma once
// Semantic versions (semver 2.0.0) and their precedence.
//
//   auto offered = SemVer::parse("1.2.0-rc.1");
//   if (offered && *offered > SemVer::parse("1.1.9").value()) ...
//   is_newer("1.0.0", "1.0.0-beta");  // true: a release outranks its pre-releases
//
// Parsing is strict: MAJOR.MINOR.PATCH without leading zeros, then optionally "-" and dot-separated
// pre-release identifiers (numeric ones without leading zeros), then optionally "+" and build
// identifiers. No leading "v", no white space. Build metadata takes no part in precedence.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace korrin_desktop::platform {

class SemVer {
 public:
  [[nodiscard]] static std::expected<SemVer, std::string> parse(std::string_view text);

  [[nodiscard]] std::uint64_t major() const { return major_; }
  [[nodiscard]] std::uint64_t minor() const { return minor_; }
  [[nodiscard]] std::uint64_t patch() const { return patch_; }
  [[nodiscard]] const std::vector<std::string>& pre_release() const { return pre_; }
  [[nodiscard]] const std::string& build() const { return build_; }

  // Precedence: equal when only the build metadata differs.
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }

 private:
  std::uint64_t major_ = 0;
  std::uint64_t minor_ = 0;
  std::uint64_t patch_ = 0;
  std::vector<std::string> pre_;
  std::string build_;
};

// True when `offered` has a higher precedence than `running`; false when either does not parse.
[[nodiscard]] bool is_newer(std::string_view offered, std::string_view running);

}  // namespace korrin_desktop::platform
