/*
 * Pins how semantic versions are parsed and ordered. SemVer::parse gives either a version or an
 * error; a version holds its three numbers, its dot-separated pre-release identifiers and its raw
 * build text. is_newer compares two version strings by precedence, candidate first and current
 * second. A text that fails to parse is never reported as newer, whichever side it is on.
 */
#include "updater/semver.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

namespace korrin_desktop::platform {
namespace {

TEST(SemVer, ReadsTheThreeNumbersPreReleaseAndBuild) {
  auto v = SemVer::parse("1.22.333-rc.1.x-y+build.7.sha-5");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->major(), 1u);
  EXPECT_EQ(v->minor(), 22u);
  EXPECT_EQ(v->patch(), 333u);
  EXPECT_EQ(v->pre_release(), (std::vector<std::string>{"rc", "1", "x-y"}));
  EXPECT_EQ(v->build(), "build.7.sha-5");
}

TEST(SemVer, RefusesWhatIsNotASemanticVersion) {
  // Each entry breaks one rule: a missing or extra number, a prefix or surrounding space, a
  // leading zero in a number or in a numeric pre-release identifier, an empty identifier, a
  // character outside letters, digits and hyphen, a major number too large for 64 bits, or a
  // non-ASCII letter.
  constexpr std::array<std::string_view, 19> bad = {
      "",         "1",      "1.2",        "1.2.3.4",   "v1.2.3", " 1.2.3",
      "1.2.3 ",   "01.2.3", "1.02.3",     "1.2.03",    "1.2.3-", "1.2.3-a..b",
      "1.2.3-01", "1.2.3+", "1.2.3+a..b", "1.2.3-a_b", "1.2.-3", "18446744073709551616.0.0",
      "1.2.3-é",
  };
  for (auto text : bad) EXPECT_FALSE(SemVer::parse(text)) << text;
}

TEST(SemVer, AcceptsLeadingZerosOnlyInAlphanumericAndBuildIdentifiers) {
  EXPECT_TRUE(SemVer::parse("1.2.3-0a"));
  // A lone "0" is numeric but has no leading zero, so it is allowed.
  EXPECT_TRUE(SemVer::parse("1.2.3-0"));
  EXPECT_TRUE(SemVer::parse("1.2.3+001"));
  EXPECT_TRUE(SemVer::parse("0.0.0"));
}

// Each version has a lower precedence than the next: the order that semver 2.0 gives as its
// example, and the edges around it.
TEST(SemVer, OrdersByPrecedence) {
  constexpr std::array<std::string_view, 16> ascending = {
      "0.4.0-rc.1", "0.4.0",        "0.4.1",         "0.10.0",        "1.0.0-0",
      "1.0.0-9",    "1.0.0-10",     "1.0.0-alpha",   "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",    "1.0.0",
      "2.0.0",
  };
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    // Every listed entry must parse, since .value() is taken without a check.
    const auto lower = SemVer::parse(ascending[i]).value();
    const auto higher = SemVer::parse(ascending[i + 1]).value();
    EXPECT_LT(lower, higher) << ascending[i] << " < " << ascending[i + 1];
    // Checking both argument orders shows that is_newer is strict: it is false for the lower
    // version whichever way round the pair is given.
    EXPECT_TRUE(is_newer(ascending[i + 1], ascending[i]));
    EXPECT_FALSE(is_newer(ascending[i], ascending[i + 1]));
  }
}

TEST(SemVer, IgnoresBuildMetadataInPrecedence) {
  // Build text after "+" is kept by build() but plays no part in equality or in is_newer.
  EXPECT_EQ(SemVer::parse("1.0.0+a").value(), SemVer::parse("1.0.0+b").value());
  EXPECT_FALSE(is_newer("0.4.0+build.2", "0.4.0"));
}

TEST(SemVer, OffersNothingForEqualOrUnreadableVersions) {
  EXPECT_FALSE(is_newer("0.4.0", "0.4.0"));
  // A "v" prefix on the candidate, or an unreadable current version, gives false rather than any
  // guess.
  EXPECT_FALSE(is_newer("v9.0.0", "0.4.0"));
  EXPECT_FALSE(is_newer("9.0.0", "latest"));
}

}  // namespace
}  // namespace korrin_desktop::platform
