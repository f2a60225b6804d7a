// The shared text helpers: ASCII case without locale, strict UTF-8, case-blind header lookup.

#include <gtest/gtest.h>

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "net/header_lookup.hpp"

namespace korrin_desktop::platform {
namespace {

using namespace std::string_view_literals;

TEST(Ascii, ChangesOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("Content-TYPE \xC9\xE9"), "content-type \xC9\xE9");
  EXPECT_EQ(ascii_upper("post \xE9z"), "POST \xE9Z");
  EXPECT_TRUE(ascii_equal_ignoring_case("%2E%2e", "%2e%2E"));
  EXPECT_FALSE(ascii_equal_ignoring_case("\xC9", "\xE9"));
  EXPECT_FALSE(ascii_equal_ignoring_case("host", "hos"));
}

TEST(Utf8, RefusesOverlongSurrogatesTooLargeAndCutSequences) {
  struct Case {
    std::string_view bytes;
    bool valid;
    int first_length;  // utf8_sequence_length of the first sequence
  };
  constexpr std::array cases = {
      Case{"a", true, 1},
      Case{"\xC3\xA9", true, 2},
      Case{"\xE2\x82\xAC", true, 3},
      Case{"\xF0\x9F\x98\x80", true, 4},
      Case{"\xF4\x8F\xBF\xBF", true, 4},          // U+10FFFF
      Case{"\x00"sv, true, 1},                     // NUL is a character here
      Case{"\xC0\xAF", false, -1},                 // overlong "/"
      Case{"\xE0\x80\xAF", false, -1},             // overlong, three bytes
      Case{"\xED\xA0\x80", false, -1},             // a surrogate
      Case{"\xF4\x90\x80\x80", false, -1},         // above U+10FFFF
      Case{"\xF5\x80\x80\x80", false, -1},
      Case{"\xE2\x82", false, -2},                 // cut off
      Case{"\xE2\x82z", false, -2},
      Case{"\x80", false, -1},                     // a lone continuation byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    EXPECT_EQ(utf8_sequence_length(c.bytes), c.first_length) << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, LossyReplacesEachMaximalIllFormedPrefixOnce) {
  EXPECT_EQ(utf8_lossy("a\xE2\x82z"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98"), "\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("caf\xC3\xA9"), "caf\xC3\xA9");
}

TEST(HeaderLookup, FindsTheFirstFieldIgnoringAsciiCaseInBothListKinds) {
  const HttpHeaders server = {{"Content-Type", "a"}, {"content-type", "b"}, {"X", "c"}};
  ASSERT_NE(find_header(server, "CONTENT-TYPE"), nullptr);
  EXPECT_EQ(*find_header(server, "CONTENT-TYPE"), "a");
  EXPECT_EQ(find_header(server, "Content-Typ"), nullptr);
  const std::vector<std::pair<std::string, std::string>> invoke = {{"x-kr-path", "/a"}};
  ASSERT_NE(find_header(invoke, "X-KR-Path"), nullptr);
  EXPECT_EQ(*find_header(invoke, "X-KR-Path"), "/a");
  EXPECT_EQ(find_header(invoke, "x-kr-pat\xC8"), nullptr);
}

}  // namespace
}  // namespace korrin_desktop::platform
