#include "base/strict_json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace korrin_desktop::platform {
namespace {

using namespace std::string_literals;

JsonValue parsed(std::string_view text) {
  auto v = parse_strict_json(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error());
  return v ? std::move(*v) : JsonValue{};
}

// --- parse_strict_json -------------------------------------------------------------------------

TEST(StrictJsonParse, RefusesTextThatIsNotExactlyOneValue) {
  const std::vector<std::string> cases = {
      ""s,        " \n\t\r"s,     "\xEF\xBB\xBF{}"s, "\xEF\xBB\xBF[]"s, "{} x"s, "{}{}"s,
      "[] []"s,   "{}\0"s,        "{}\0{\"a\":1}"s,  "[\"a\0\"]"s,      "\0"s,
      "\f{}"s,  // form feed is not JSON white space
      "{} \v"s,   "{"s,           "{\"a\":1,}"s,     "[1,]"s,           "nul"s,  "{'a':1}"s,
      "\"\\x\""s, "// note\n{}"s,
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(parse_strict_json(text).has_value())
        << "accepted: " << testing::PrintToString(text);
  }
}

TEST(StrictJsonParse, AcceptsJsonWhiteSpaceAroundTheValue) {
  const auto v = parsed(" \t\r\n{}\n\r\t ");
  ASSERT_NE(v.object(), nullptr);
  EXPECT_TRUE(v.object()->empty());
}

TEST(StrictJsonParse, KeepsObjectMembersInDocumentOrderWithRepeats) {
  const auto v = parsed(R"({"b":1,"a":{"x":true,"x":false},"b":"again"})");
  const auto* members = v.object();
  ASSERT_NE(members, nullptr);
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].first, "b");
  EXPECT_EQ(std::get<std::uint64_t>((*members)[0].second.data), 1u);
  EXPECT_EQ((*members)[1].first, "a");
  const auto* inner = (*members)[1].second.object();
  ASSERT_NE(inner, nullptr);
  ASSERT_EQ(inner->size(), 2u);
  EXPECT_EQ(std::get<bool>((*inner)[0].second.data), true);
  EXPECT_EQ(std::get<bool>((*inner)[1].second.data), false);
  EXPECT_EQ((*members)[2].first, "b");
  EXPECT_EQ(std::get<std::string>((*members)[2].second.data), "again");
}

TEST(StrictJsonParse, GivesEachKindItsOwnAlternative) {
  const auto v = parsed(
      R"([null, true, -5, 18446744073709551615, -9223372036854775808, 1.5, 2e3, "s\u00e9", [1], {}])");
  const auto* items = v.array();
  ASSERT_NE(items, nullptr);
  ASSERT_EQ(items->size(), 10u);
  EXPECT_TRUE((*items)[0].is_null());
  EXPECT_EQ(std::get<bool>((*items)[1].data), true);
  EXPECT_EQ(std::get<std::int64_t>((*items)[2].data), -5);
  EXPECT_EQ(std::get<std::uint64_t>((*items)[3].data), 18446744073709551615u);
  EXPECT_EQ(std::get<std::int64_t>((*items)[4].data), INT64_MIN);
  EXPECT_EQ(std::get<double>((*items)[5].data), 1.5);
  EXPECT_EQ(std::get<double>((*items)[6].data), 2000.0);
  EXPECT_EQ(std::get<std::string>((*items)[7].data), "s\xC3\xA9");
  ASSERT_NE((*items)[8].array(), nullptr);
  EXPECT_EQ((*items)[8].array()->size(), 1u);
  ASSERT_NE((*items)[9].object(), nullptr);
}

TEST(StrictJsonParse, RefusesNumbersBeyondDoubleRange) {
  EXPECT_FALSE(parse_strict_json("1e400").has_value());
  EXPECT_FALSE(parse_strict_json("[-1e400]").has_value());
}

TEST(StrictJsonParse, LimitsNestingDepth) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_TRUE(parse_strict_json(nested(100)).has_value());
  const auto deep = parse_strict_json(nested(100000));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "recursion limit exceeded");
  // A reader may allow more, or less, than the files' limit.
  EXPECT_FALSE(parse_strict_json(nested(kStrictJsonDepth + 1)).has_value());
  EXPECT_TRUE(parse_strict_json(nested(kStrictJsonDepth)).has_value());
  EXPECT_TRUE(parse_strict_json(nested(3000), 3000).has_value());
  EXPECT_EQ(parse_strict_json(nested(3001), 3000).error(), "recursion limit exceeded");
  EXPECT_EQ(parse_strict_json(nested(2), 1).error(), "recursion limit exceeded");
}

// --- read_record -------------------------------------------------------------------------------

constexpr std::array<std::string_view, 3> kFields = {"a", "b", "c"};

TEST(StrictJsonRecord, ObjectFormMatchesKnownKeysAndLeavesOthersAbsent) {
  const auto v = parsed(R"({"c": 3, "a": 1})");
  const auto fields = read_record(v, kFields, "struct T");
  ASSERT_TRUE(fields.has_value()) << fields.error();
  ASSERT_EQ(fields->size(), 3u);
  ASSERT_NE((*fields)[0], nullptr);
  EXPECT_EQ(std::get<std::uint64_t>((*fields)[0]->data), 1u);
  EXPECT_EQ((*fields)[1], nullptr);
  ASSERT_NE((*fields)[2], nullptr);
  EXPECT_EQ(std::get<std::uint64_t>((*fields)[2]->data), 3u);
}

TEST(StrictJsonRecord, ObjectFormSkipsUnknownKeysWhateverTheyHold) {
  const auto v = parsed(R"({"z": {"k": 1, "k": 2}, "b": "x", "z": null, "A": 5})");
  const auto fields = read_record(v, kFields, "struct T");
  ASSERT_TRUE(fields.has_value()) << fields.error();
  EXPECT_EQ((*fields)[0], nullptr);
  ASSERT_NE((*fields)[1], nullptr);
  EXPECT_EQ(std::get<std::string>((*fields)[1]->data), "x");
  EXPECT_EQ((*fields)[2], nullptr);
}

TEST(StrictJsonRecord, RepeatedKnownKeyIsAnError) {
  const auto v = parsed(R"({"b": 1, "a": 2, "b": 1})");
  const auto fields = read_record(v, kFields, "struct T");
  ASSERT_FALSE(fields.has_value());
  EXPECT_EQ(fields.error(), "duplicate field `b`");
}

TEST(StrictJsonRecord, ArrayFormFillsFieldsInOrder) {
  struct Case {
    std::string_view text;
    std::size_t given;
  };
  for (const auto& c :
       {Case{"[]", 0}, Case{"[1]", 1}, Case{"[1, null]", 2}, Case{"[1, 2, 3]", 3}}) {
    const auto v = parsed(c.text);
    const auto fields = read_record(v, kFields, "struct T");
    ASSERT_TRUE(fields.has_value()) << c.text << ": " << fields.error();
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (i < c.given) {
        EXPECT_EQ((*fields)[i], &(*v.array())[i]) << c.text << " field " << i;
      } else {
        EXPECT_EQ((*fields)[i], nullptr) << c.text << " field " << i;
      }
    }
  }
}

TEST(StrictJsonRecord, ArrayLongerThanTheFieldsIsAnError) {
  const auto v = parsed("[1, 2, 3, 4]");
  const auto fields = read_record(v, kFields, "struct T");
  ASSERT_FALSE(fields.has_value());
  EXPECT_EQ(fields.error(), "invalid length 4, expected struct T with at most 3 elements");
}

TEST(StrictJsonRecord, OtherKindsAreErrors) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"null", "invalid type: null, expected struct T"},
      {"true", "invalid type: boolean `true`, expected struct T"},
      {"7", "invalid type: integer `7`, expected struct T"},
      {"-7", "invalid type: integer `-7`, expected struct T"},
      {"0.5", "invalid type: floating point `0.5`, expected struct T"},
      {R"("x")", R"(invalid type: string "x", expected struct T)"},
  };
  for (const auto& c : cases) {
    const auto fields = read_record(parsed(c.text), kFields, "struct T");
    ASSERT_FALSE(fields.has_value()) << c.text;
    EXPECT_EQ(fields.error(), c.error);
  }
}

// --- typed reads -------------------------------------------------------------------------------

TEST(StrictJsonAccess, TypeMismatchesDescribeBothSides) {
  EXPECT_EQ(as_string(parsed("null")).error(), "invalid type: null, expected a string");
  EXPECT_EQ(as_string(parsed("[]")).error(), "invalid type: sequence, expected a string");
  EXPECT_EQ(as_bool(parsed(R"("true")")).error(),
            R"(invalid type: string "true", expected a boolean)");
  EXPECT_EQ(as_bool(parsed("1")).error(), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(as_u32(parsed("1.5")).error(), "invalid type: floating point `1.5`, expected u32");
  EXPECT_EQ(as_i64(parsed("{}")).error(), "invalid type: map, expected i64");
  EXPECT_EQ(as_f64(parsed("false")).error(), "invalid type: boolean `false`, expected f64");
}

TEST(StrictJsonAccess, MatchingKindsGiveTheirValue) {
  EXPECT_EQ(as_string(parsed(R"(" spaced ")")).value(), " spaced ");
  EXPECT_EQ(as_bool(parsed("false")).value(), false);
  EXPECT_EQ(as_f64(parsed("2.25")).value(), 2.25);
  EXPECT_EQ(as_f64(parsed("-3")).value(), -3.0);
}

TEST(StrictJsonAccess, IntegerReadsCheckTheRange) {
  EXPECT_EQ(as_u32(parsed("0")).value(), 0u);
  EXPECT_EQ(as_u32(parsed("4294967295")).value(), 4294967295u);
  EXPECT_EQ(as_u32(parsed("4294967296")).error(),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(as_u32(parsed("-1")).error(), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(as_i32(parsed("-2147483648")).value(), INT32_MIN);
  EXPECT_EQ(as_i32(parsed("2147483647")).value(), INT32_MAX);
  EXPECT_EQ(as_i32(parsed("2147483648")).error(),
            "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(as_i32(parsed("-2147483649")).error(),
            "invalid value: integer `-2147483649`, expected i32");
  EXPECT_EQ(as_i64(parsed("9223372036854775808")).error(),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(as_u64(parsed("18446744073709551615")).value(), UINT64_MAX);
  EXPECT_EQ(as_u64(parsed("-1")).error(), "invalid value: integer `-1`, expected u64");
}

TEST(StrictJsonAccess, StringMapKeepsTheLastValueOfARepeatedName) {
  const auto map = as_string_map(parsed(R"({"X-B":"1","X-A":"2","X-A":"3"})"));
  ASSERT_TRUE(map.has_value()) << map.error();
  const std::map<std::string, std::string> expected = {{"X-A", "3"}, {"X-B", "1"}};
  EXPECT_EQ(*map, expected);
}

TEST(StrictJsonAccess, StringMapRefusesNonTextValuesAndNonObjects) {
  EXPECT_EQ(as_string_map(parsed(R"({"a":"1","b":2})")).error(),
            "invalid type: integer `2`, expected a string");
  EXPECT_EQ(as_string_map(parsed(R"({"a":null})")).error(),
            "invalid type: null, expected a string");
  EXPECT_EQ(as_string_map(parsed("null")).error(), "invalid type: null, expected a map");
  EXPECT_EQ(as_string_map(parsed(R"([["a","b"]])")).error(),
            "invalid type: sequence, expected a map");
}

// --- to_nlohmann -------------------------------------------------------------------------------

TEST(StrictJsonConvert, MatchesNlohmannWithTheLastRepeatWinning) {
  const auto v = parsed(R"({"k":1,"list":[null,true,-2,3.5,"s",{"d":1,"d":2}],"k":"last"})");
  const auto expected =
      nlohmann::json::parse(R"({"k":"last","list":[null,true,-2,3.5,"s",{"d":2}]})");
  EXPECT_EQ(to_nlohmann(v), expected);
}

}  // namespace
}  // namespace korrin_desktop::platform
