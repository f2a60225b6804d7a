#include "wire/ascii_json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace korrin_desktop::platform::wire {
namespace {

using namespace std::string_literals;

TEST(AsciiJson, PlainAsciiIsEveryByteFromOneTo0x7F) {
  struct Case {
    std::string text;
    bool plain;
  };
  const std::vector<Case> cases = {
      {"", true},
      {R"([{"name":"a","dir":true}])", true},
      {"\x01\x7f", true},
      {"a\0b"s, false},
      {"\x80", false},
      {"caf\xC3\xA9", false},
      {std::string(40, 'x') + "\xFF", false},  // past the first words of the text
  };
  for (const auto& c : cases) EXPECT_EQ(is_plain_ascii(c.text), c.plain) << c.text;
}

TEST(AsciiJson, EscapesEachCharacterOutsideAscii) {
  struct Case {
    std::string json;
    std::string escaped;
  };
  const std::vector<Case> cases = {
      {R"(["plain"])", R"(["plain"])"},
      {"[\"\xC3\xA9t\xC3\xA9\"]", R"(["\u00e9t\u00e9"])"},                      // two bytes each
      {"[\"\xE2\x82\xAC\"]", R"(["\u20ac"])"},                                   // three
      {"[\"\xEF\xBF\xBD\"]", R"(["\ufffd"])"},                                   // the replacement character
      {"[\"\xF0\x9F\x98\x80\"]", R"(["\ud83d\ude00"])"},                         // four: a surrogate pair
      {"[\"\xF4\x8F\xBF\xBF\"]", R"(["\udbff\udfff"])"},                         // the last code point
      {"[\"\\\\\xC3\xA9\\\"\"]", R"(["\\\u00e9\""])"},                           // beside escapes of the text
      {"{\"\xCE\xA3\":\"\xCE\xA3\"}", R"({"\u03a3":"\u03a3"})"},                  // in keys too
  };
  for (const auto& c : cases) {
    const auto escaped = escape_non_ascii(c.json);
    ASSERT_TRUE(escaped) << c.json;
    EXPECT_EQ(*escaped, c.escaped) << c.json;
    EXPECT_TRUE(is_plain_ascii(*escaped)) << c.json;
    EXPECT_EQ(nlohmann::json::parse(*escaped), nlohmann::json::parse(c.json)) << c.json;
  }
}

TEST(AsciiJson, TheValueStaysTheSameWhereverTheCharacterFalls) {
  // A character outside ASCII at every offset around the eight-byte steps of the scan.
  for (std::size_t at = 0; at < 20; ++at) {
    for (const std::string character : {"\xC3\xA4", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
      const std::string value = std::string(at, 'a') + character + std::string(19 - at, 'b') + character;
      const std::string json = nlohmann::json(value).dump();
      const auto escaped = escape_non_ascii(json);
      ASSERT_TRUE(escaped) << at;
      EXPECT_TRUE(is_plain_ascii(*escaped)) << at;
      EXPECT_EQ(nlohmann::json::parse(*escaped).get<std::string>(), value) << at;
    }
  }
}

TEST(AsciiJson, RefusesTextThatIsNotUtf8OrHoldsANul) {
  const std::vector<std::string> cases = {
      "[\"\xFF\"]",
      "[\"\x80\"]",                  // a continuation byte alone
      "[\"\xC3\"]",                  // cut short
      "[\"\xC0\xAF\"]",              // overlong
      "[\"\xED\xA0\x80\"]",          // an encoded surrogate
      "[\"\xF4\x90\x80\x80\"]",      // above U+10FFFF
      "[\"a\0b\"]"s,
      std::string(30, ' ') + "\0"s,  // past the first words of the text
  };
  for (const auto& c : cases) EXPECT_FALSE(escape_non_ascii(c)) << c;
}

}  // namespace
}  // namespace korrin_desktop::platform::wire
