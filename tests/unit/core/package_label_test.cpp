#include "updater/package_label.hpp"

#include <gtest/gtest.h>

#include <array>

namespace korrin_desktop::platform {
namespace {

TEST(PackageLabel, IsProgramVersionAndPlatform) {
  EXPECT_EQ(package_label("dunmere", "0.5.0", "linux-x86_64"), "dunmere 0.5.0 linux-x86_64");
  EXPECT_EQ(package_label("dunmere", "1.0.0-rc.1+build.5", "linux-aarch64"), "dunmere 1.0.0-rc.1+build.5 linux-aarch64");
}

// Only the exact label binds: near misses that a lenient reader might take are refused.
TEST(PackageLabel, OnlyTheExactLabelOfTheOfferPasses) {
  const std::string label = "dunmere 0.5.0 linux-x86_64";
  EXPECT_TRUE(check_package_label(label, label));
  const std::array<std::string_view, 10> refused = {
      "dunmere 0.3.0 linux-arm64",       // an old build for another machine
      "dunmere 0.5.0 linux-aarch64",     // another machine
      "dunmere 0.5.0",                   // no platform
      "dunmere 0.5.0+build.1 linux-x86_64",
      "dunmere  0.5.0 linux-x86_64",     // two blanks
      "dunmere 0.5.0 linux-x86_64 ",     // trailing blank
      "Dunmere 0.5.0 linux-x86_64",
      "plenark 0.5.0 linux-x86_64",
      "timestamp:1765000000\tfile:dunmere-0.5.0-linux-x86_64.tar\tprehashed",  // minisign's default
      "",
  };
  for (const auto comment : refused) {
    auto bound = check_package_label(comment, label);
    ASSERT_FALSE(bound) << comment;
    EXPECT_TRUE(bound.error().ends_with("not as the offered \"dunmere 0.5.0 linux-x86_64\"")) << bound.error();
  }
  EXPECT_EQ(check_package_label("dunmere 0.3.0 linux-arm64", label).error(),
            "the package is signed as \"dunmere 0.3.0 linux-arm64\", not as the offered \"dunmere 0.5.0 linux-x86_64\"");
  EXPECT_EQ(check_package_label("a\tb", label).error(),
            "the package is signed as \"a?b\", not as the offered \"dunmere 0.5.0 linux-x86_64\"");
}

}  // namespace
}  // namespace korrin_desktop::platform
