// The shared text helpers: ASCII classes, case and trimming without locale, percent-decoding,
// strict UTF-8, case-blind header lookup.

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/percent_decoding.hpp"
#include "base/utf8.hpp"
#include "net/header_lookup.hpp"
#include "net/http_header.hpp"

namespace korrin_desktop::platform {
namespace {

using namespace std::string_view_literals;

TEST(Ascii, ChangesOnlyAsciiLetters) {
  // Only ASCII letters change case; bytes above 127 pass through even where a locale would treat
  // them as letters.
  EXPECT_EQ(ascii_lower("Content-TYPE \xC9\xE9"), "content-type \xC9\xE9");
  EXPECT_EQ(ascii_upper("post \xE9z"), "POST \xE9Z");
  EXPECT_TRUE(ascii_equal_ignoring_case("%2E%2e", "%2e%2E"));
  // These two bytes differ the way an upper-case and a lower-case letter would, but they are not
  // ASCII, so they do not compare equal; texts of different lengths never match either.
  EXPECT_FALSE(ascii_equal_ignoring_case("\xC9", "\xE9"));
  EXPECT_FALSE(ascii_equal_ignoring_case("host", "hos"));
}

TEST(Ascii, ClassesHoldOnlyAsciiCharactersWhateverTheLocale) {
  struct Case {
    char c;
    bool digit, alpha, alnum, hex, space;
    int hex_value;
  };
  // Each row gives one character's expected class results and its hex value, with -1 for a
  // character that is not a hex digit. The neighbours of each range test its bounds.
  constexpr std::array cases = {
      Case{'0', true, false, true, true, false, 0},
      Case{'9', true, false, true, true, false, 9},
      Case{'a', false, true, true, true, false, 10},
      Case{'F', false, true, true, true, false, 15},
      Case{'g', false, true, true, false, false, -1},
      Case{'Z', false, true, true, false, false, -1},
      Case{'/', false, false, false, false, false, -1},  // just below '0'
      Case{':', false, false, false, false, false, -1},  // just above '9'
      Case{'@', false, false, false, false, false, -1},  // just below 'A'
      Case{'`', false, false, false, false, false, -1},  // just below 'a'
      Case{' ', false, false, false, false, true, -1},
      Case{'\t', false, false, false, false, true, -1},
      Case{'\v', false, false, false, false, true, -1},
      Case{'\r', false, false, false, false, true, -1},
      Case{'\0', false, false, false, false, false, -1},
      Case{'\xE9', false, false, false, false, false, -1},  // é in Latin-1, a letter in some locales
      Case{'\xA0', false, false, false, false, false, -1},  // no-break space in Latin-1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_ascii_digit(c.c), c.digit) << int(c.c);
    EXPECT_EQ(is_ascii_alpha(c.c), c.alpha) << int(c.c);
    EXPECT_EQ(is_ascii_alnum(c.c), c.alnum) << int(c.c);
    EXPECT_EQ(is_ascii_hex(c.c), c.hex) << int(c.c);
    EXPECT_EQ(is_ascii_space(c.c), c.space) << int(c.c);
    EXPECT_EQ(ascii_hex_value(c.c), c.hex_value) << int(c.c);
  }
}

TEST(Ascii, TrimRemovesTheGivenBlanksAtBothEndsOnly) {
  struct Case {
    std::string_view text;
    std::string_view blanks;
    std::string_view trimmed;
  };
  // The second field is the set of characters to strip. Trimming stops at the first character
  // outside the set, so blanks between words stay.
  constexpr std::array cases = {
      Case{"  gzip \r\n", kAsciiWhitespace, "gzip"},
      Case{"\v\f a b \t", kAsciiWhitespace, "a b"},
      Case{" \t\r\n", kAsciiWhitespace, ""},
      Case{"", kAsciiWhitespace, ""},
      Case{"x", kAsciiWhitespace, "x"},
      Case{"\xA0x\xA0", kAsciiWhitespace, "\xA0x\xA0"},  // not an ASCII blank
      Case{" close\r", kOptionalWhitespace, "close\r"},    // HTTP trims spaces and tabs only
      Case{"\t keep-alive \t", kOptionalWhitespace, "keep-alive"},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_trim(c.text, c.blanks), c.trimmed) << c.text;
  // Without a set, ascii_trim strips ASCII white space, newlines included.
  EXPECT_EQ(ascii_trim("\n  a  \n"), "a");
}

TEST(PercentDecoding, TheUrlWayKeepsABrokenEscapeAndTheStrictWayRefusesIt) {
  struct Case {
    std::string_view text;
    std::string_view lenient;
    std::optional<std::string_view> strict;
  };
  // percent_decode keeps any "%" not followed by two hex digits as it stands and decodes the rest;
  // percent_decode_strict refuses the whole text instead. For "%%41", the first "%" is kept and
  // "%41" decodes. "+" is never turned into a space.
  constexpr std::array cases = {
      Case{"a%20b", "a b", "a b"},
      Case{"%2f%2F", "//", "//"},
      Case{"a+b", "a+b", "a+b"},                   // "+" stays "+"
      Case{"%C3%A9", "\xC3\xA9", "\xC3\xA9"},  // bytes, UTF-8 or not
      Case{"%FF", "\xFF", "\xFF"},
      Case{"%00", "\0"sv, "\0"sv},
      Case{"%", "%", std::nullopt},
      Case{"a%4", "a%4", std::nullopt},            // one character after the "%" at the end
      Case{"%4g", "%4g", std::nullopt},
      Case{"%%41", "%A", std::nullopt},
      Case{"%zz%41", "%zzA", std::nullopt},
      Case{"100%", "100%", std::nullopt},
      Case{"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode(c.text), c.lenient) << c.text;
    const auto strict = percent_decode_strict(c.text);
    // Presence is compared first, and values only when both sides have one.
    EXPECT_EQ(strict.has_value(), c.strict.has_value()) << c.text;
    if (strict && c.strict) {
      EXPECT_EQ(*strict, *c.strict) << c.text;
    }
  }
}

TEST(HttpToken, IsAsciiLettersDigitsAndTheSeventeenMarks) {
  struct Case {
    std::string_view text;
    bool token;
  };
  // An empty text is not a token, and neither is any space, separator, quote, tab or non-ASCII
  // byte.
  constexpr std::array cases = {
      Case{"Content-Type", true},
      Case{"x-kr-path", true},
      Case{"!#$%&'*+-.^_`|~09azAZ", true},
      Case{"", false},
      Case{"Content Type", false},
      Case{"a:b", false},
      Case{"a\"b", false},
      Case{"caf\xC3\xA9", false},  // a letter beyond ASCII
      Case{"a\tb", false},
      Case{"(x)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_http_token(c.text), c.token) << c.text;
}

TEST(Utf8, RefusesOverlongSurrogatesTooLargeAndCutSequences) {
  struct Case {
    std::string_view bytes;
    bool valid;
    int first_length;  // utf8_sequence_length of the first sequence
  };
  // first_length is the byte length of a well-formed first sequence. It is -1 for bytes that can
  // never start a valid sequence and -2 for a start that is cut off, whether by the end of the
  // text or by a byte that cannot continue it.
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
  // A cut-off start is replaced once as a whole, while each byte of the overlong pair is replaced
  // on its own; well-formed text is returned unchanged.
  EXPECT_EQ(utf8_lossy("a\xE2\x82z"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98"), "\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("caf\xC3\xA9"), "caf\xC3\xA9");
}

TEST(HeaderLookup, FindsTheFirstFieldIgnoringAsciiCaseInBothListKinds) {
  // find_header works both on HttpHeaders and on plain vectors of pairs. It compares names
  // ignoring ASCII case only and returns the first match, so a repeated name gives the earlier
  // value.
  const HttpHeaders server = {{"Content-Type", "a"}, {"content-type", "b"}, {"X", "c"}};
  ASSERT_NE(find_header(server, "CONTENT-TYPE"), nullptr);
  EXPECT_EQ(*find_header(server, "CONTENT-TYPE"), "a");
  // A name must match in full; a prefix of a field name finds nothing.
  EXPECT_EQ(find_header(server, "Content-Typ"), nullptr);
  const std::vector<std::pair<std::string, std::string>> invoke = {{"x-kr-path", "/a"}};
  ASSERT_NE(find_header(invoke, "X-KR-Path"), nullptr);
  EXPECT_EQ(*find_header(invoke, "X-KR-Path"), "/a");
  // A byte above 127 in the last place must not fold into the letter it stands beside in the real
  // name.
  EXPECT_EQ(find_header(invoke, "x-kr-pat\xC8"), nullptr);
}

}  // namespace
}  // namespace korrin_desktop::platform
