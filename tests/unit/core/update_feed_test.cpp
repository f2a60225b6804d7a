/*
 * Tests two things: how placeholders in an update feed address are filled, and how a feed's JSON
 * body is checked and narrowed to one platform's package. fill_placeholders swaps the four
 * FeedPlaceholders values into an address, whether the double braces are written out or
 * percent-encoded the way the URL parser leaves them. host_placeholders builds those values for
 * the running machine. parse_update_feed takes a body and a package key such as "linux-x86_64" and
 * returns either that entry or a one-line reason. The fill tests share kValues, and the success
 * test uses the kGood feed.
 */
#include "updater/update_feed.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include "net/url.hpp"

namespace korrin_desktop::platform {
namespace {

// Shared substitution values; every expected string in the fill tests is built from these four, so
// for example {{arch}} must come back as x86_64.
const FeedPlaceholders kValues{.current_version = "0.4.0", .target = "linux", .arch = "x86_64", .bundle_type = "tar"};

// One fill expectation: an address template and the exact string fill_placeholders must return for
// kValues.
struct FillCase {
  std::string_view address;
  std::string_view filled;
};

TEST(UpdateFeed, FillsPlaceholdersAsWrittenAndPercentEncoded) {
  // The table covers literal braces, percent-encoded braces in upper and lower hex, and names that
  // must not match (wrong case, unknown names, single braces). It also covers a triple brace where
  // only the inner {{arch}} is replaced and one brace stays on each side, an unclosed placeholder
  // that stays untouched, and an address with nothing to fill.
  constexpr std::array<FillCase, 7> cases = {{
      {"https://u.example/{{target}}/{{arch}}/{{current_version}}.json?b={{bundle_type}}",
       "https://u.example/linux/x86_64/0.4.0.json?b=tar"},
      {"https://u.example/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D",
       "https://u.example/linux-x86_64/0.4.0"},
      {"https://u.example/%7b%7bbundle_type%7d%7d", "https://u.example/tar"},
      {"https://u.example/{{TARGET}}/{{unknown}}/{target}", "https://u.example/{{TARGET}}/{{unknown}}/{target}"},
      {"https://u.example/{{{arch}}}", "https://u.example/{x86_64}"},
      {"https://u.example/{{arch}", "https://u.example/{{arch}"},
      {"https://u.example/feed.json", "https://u.example/feed.json"},
  }};
  // Streaming the address names the failing row, since the loop gives no index.
  for (const auto& c : cases) EXPECT_EQ(fill_placeholders(c.address, kValues), c.filled) << c.address;
}

TEST(UpdateFeed, FillsTheFormThatParsingTheAddressProduces) {
  // After parsing, the braces in the path come back as %7B/%7D. The same string is then filled, so
  // fill_placeholders has to recognise the encoded form for the whole address to resolve to the
  // expected result.
  auto url = Url::parse("https://u.example/d/{{target}}-{{arch}}/{{current_version}}?kind={{bundle_type}}");
  ASSERT_TRUE(url);
  EXPECT_NE(url->href().find("%7B%7Btarget%7D%7D"), std::string::npos);  // braces in the path are encoded
  EXPECT_EQ(fill_placeholders(url->href(), kValues), "https://u.example/d/linux-x86_64/0.4.0?kind=tar");
}

TEST(UpdateFeed, PercentEncodesValuesThatWouldChangeTheAddress) {
  FeedPlaceholders odd = kValues;
  // A value holding "+", "/" and "?" must be percent-encoded when it is substituted, giving %2B,
  // %2F and %3F. That keeps the version inside one path segment and stops it from starting a
  // query.
  odd.current_version = "1.0.0+a/b?c";
  EXPECT_EQ(fill_placeholders("https://u.example/{{current_version}}", odd), "https://u.example/1.0.0%2Ba%2Fb%3Fc");
}

TEST(UpdateFeed, HostPlaceholdersNameLinuxAndTheMachine) {
  // The version is passed through unchanged, while target, arch and bundle type come from the
  // build host. The arch is only required to be non-empty, and it is pinned to a value on x86_64
  // builds alone.
  const auto values = host_placeholders("0.4.0");
  EXPECT_EQ(values.current_version, "0.4.0");
  EXPECT_EQ(values.target, "linux");
  EXPECT_EQ(values.bundle_type, "tar");
  EXPECT_FALSE(values.arch.empty());
#if defined(__x86_64__)
  EXPECT_EQ(values.arch, "x86_64");
#endif
}

// The feed holds packages for two keys, so the test shows the lookup goes by key and not by
// position. The x86_64 entry carries an extra size field and a signature with embedded newlines,
// which must come back byte for byte.
constexpr std::string_view kGood = R"({"version":"0.5.0-rc.1","notes":"x","packages":{
  "linux-aarch64":{"url":"https://u.example/a.tar","signature":"A"},
  "linux-x86_64":{"url":"https://u.example/dunmere-0.5.0.tar","signature":"untrusted comment: x\nRUQ\n","size":5}}})";

TEST(UpdateFeed, PicksTheEntryOfThisMachine) {
  // The second argument selects the package key, and version is read from the top level of the
  // feed, not from the package.
  auto entry = parse_update_feed(kGood, "linux-x86_64");
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->version, "0.5.0-rc.1");
  EXPECT_EQ(entry->url, "https://u.example/dunmere-0.5.0.tar");
  EXPECT_EQ(entry->signature, "untrusted comment: x\nRUQ\n");
}

// One rejected feed body, paired with the exact error text parse_update_feed must give for it.
struct BadFeed {
  std::string_view body;
  std::string_view error;
};

TEST(UpdateFeed, RefusesBrokenFeedsWithTheirReason) {
  // Rows follow the order of the checks they trip: JSON syntax (including trailing text after a
  // valid object), the top-level type, the presence and type of version, its semantic-version
  // form, the presence of packages, the entry for the key, then url, then signature (a null counts
  // as absent). Last is the https scheme of the url, where both an http address and a relative
  // path give the same error.
  constexpr std::array<BadFeed, 13> cases = {{
      {"", "the update feed is not JSON"},
      {"<html>", "the update feed is not JSON"},
      {R"({"version":"1.0.0"} x)", "the update feed is not JSON"},
      {R"(["1.0.0"])", "the update feed is not a JSON object"},
      {R"({"packages":{}})", "the update feed has no version"},
      {R"({"version":1,"packages":{}})", "the update feed has no version"},
      {R"({"version":"v1.0.0","packages":{}})",
       "the update feed's version \"v1.0.0\" is not a semantic version (not a number)"},
      {R"({"version":"1.0.0"})", "the update feed has no packages"},
      {R"({"version":"1.0.0","packages":{"linux-aarch64":{}}})", "the update feed has no package for linux-x86_64"},
      {R"({"version":"1.0.0","packages":{"linux-x86_64":{"signature":"s"}}})",
       "the update feed's package for linux-x86_64 has no url"},
      {R"({"version":"1.0.0","packages":{"linux-x86_64":{"url":"https://u.example/p","signature":null}}})",
       "the update feed's package for linux-x86_64 has no signature"},
      {R"({"version":"1.0.0","packages":{"linux-x86_64":{"url":"http://u.example/p","signature":"s"}}})",
       "the update feed's package address is not an https URL"},
      {R"({"version":"1.0.0","packages":{"linux-x86_64":{"url":"/p.tar","signature":"s"}}})",
       "the update feed's package address is not an https URL"},
  }};
  for (const auto& c : cases) {
    auto entry = parse_update_feed(c.body, "linux-x86_64");
    // ASSERT_FALSE leaves the loop on an unexpected success, so entry.error() below is only read
    // when entry holds an error.
    ASSERT_FALSE(entry) << c.body;
    EXPECT_EQ(entry.error(), c.error) << c.body;
  }
}

}  // namespace
}  // namespace korrin_desktop::platform
