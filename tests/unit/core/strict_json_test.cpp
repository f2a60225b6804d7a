/*
 * Pins the strict JSON reader and the helpers built on it. parse_strict_json accepts exactly one
 * value, with only JSON white space around it and a depth limit. It builds a JsonValue tree that
 * keeps object members in document order, repeats included. parse_record_json refuses the same
 * syntax, but turns a well-formed value it cannot hold into an unreadable node instead of failing
 * the whole text. read_record picks a record's known fields from an object or an array. The typed
 * reads, field reads, as_string_map and to_nlohmann then turn nodes into values, with error texts
 * the tests match word for word.
 */
#include "base/strict_json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "unknown_values.hpp"

namespace korrin_desktop::platform {
namespace {

using namespace std::string_literals;

// Parses text the caller expects to be valid; a failure is reported here with its error, and a
// default JsonValue comes back so the test goes on to fail at its own checks.
JsonValue parsed(std::string_view text) {
  auto v = parse_strict_json(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error());
  return v ? std::move(*v) : JsonValue{};
}

// --- parse_strict_json -------------------------------------------------------------------------

TEST(StrictJsonParse, RefusesTextThatIsNotExactlyOneValue) {
  // The s suffix makes each case a std::string of the literal's full length, so embedded NUL bytes
  // stay in the text. The cases cover empty or blank text, bytes before the value, trailing text
  // or a second value, a NUL, white space JSON does not allow, unclosed containers, trailing
  // commas, and non-JSON syntax.
  const std::vector<std::string> cases = {
      ""s,        " \n\t\r"s,     "\xEF\xBB\xBF{}"s, "\xEF\xBB\xBF[]"s, "{} x"s, "{}{}"s,
      "[] []"s,   "{}\0"s,        "{}\0{\"a\":1}"s,  "[\"a\0\"]"s,      "\0"s,
      "\f{}"s,  // form feed is not JSON white space
      "{} \v"s,   "{"s,           "{\"a\":1,}"s,     "[1,]"s,           "nul"s,  "{'a':1}"s,
      "\"\\x\""s, "// note\n{}"s,
  };
  for (const auto& text : cases) {
    // PrintToString shows the escaped bytes, so a NUL or control character in a failing case can
    // be seen.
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
  // Repeated keys, both at the top and inside "a", must all be kept in order rather than merged.
  const auto v = parsed(R"({"b":1,"a":{"x":true,"x":false},"b":"again"})");
  const auto* members = v.object();
  ASSERT_NE(members, nullptr);
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].first, "b");
  // A non-negative integer is held as std::uint64_t, so 1 reads back through that alternative.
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
  // A number too large for a double is refused, both at the top level and inside an array.
  EXPECT_FALSE(parse_strict_json("1e400").has_value());
  EXPECT_FALSE(parse_strict_json("[-1e400]").has_value());
}

TEST(StrictJsonParse, LimitsNestingDepth) {
  // nested(n) gives n arrays inside one another, so its depth is exactly n.
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_TRUE(parse_strict_json(nested(100)).has_value());
  const auto deep = parse_strict_json(nested(100000));
  ASSERT_FALSE(deep.has_value());
  // The very deep input fails with this specific error, not with some other failure.
  EXPECT_EQ(deep.error(), "recursion limit exceeded");
  // A reader may allow more, or less, than the files' limit.
  EXPECT_FALSE(parse_strict_json(nested(kStrictJsonDepth + 1)).has_value());
  EXPECT_TRUE(parse_strict_json(nested(kStrictJsonDepth)).has_value());
  // The second argument replaces the limit for one call; a limit of 1 already refuses two levels.
  EXPECT_TRUE(parse_strict_json(nested(3000), 3000).has_value());
  EXPECT_EQ(parse_strict_json(nested(3001), 3000).error(), "recursion limit exceeded");
  EXPECT_EQ(parse_strict_json(nested(2), 1).error(), "recursion limit exceeded");
}

// --- parse_record_json -------------------------------------------------------------------------

namespace unknown_values = testing_support::unknown_values;

TEST(StrictJsonRecordParse, HoldsTheSyntaxAndTheValuesOfTheStrictParser) {
  // Whatever the strict parser can hold, the record parser takes alike, and it refuses the same
  // syntax: it only defers the judgement of values.
  const std::vector<std::string> texts = {
      R"([null, true, false, -5, 0, -0, 18446744073709551615, 18446744073709551616, -9223372036854775808,
          -9223372036854775809, 1.5, -0.0, 2e3, 2E-3, 1e+2, 0.25e1, "", "s\u00e9\n\t\"\\\/\b\f\r",
          "\ud83d\ude00", "caf\u00e9", [1, [2, []]], {}])",
      "[\"caf\xC3\xA9 \xF0\x9F\x98\x80\"]",
      R"({"b":1,"a":{"x":true,"x":false},"b":"again","":[]})",
      " \t\r\n{ \"k\" : [ 1 , 2 ] }\n\r\t ",
      "7", "\"x\"", "null", std::string(128, '[') + std::string(128, ']'),
      // Refused by both.
      ""s, " \n\t\r"s, "\xEF\xBB\xBF{}"s, "{} x"s, "{}{}"s, "[] []"s, "{}\0"s, "[\"a\0\"]"s, "\f{}"s,
      "{} \v"s, "{"s, "}"s, "[1}"s, "{\"a\":1]"s, "{\"a\":1,}"s, "[1,]"s, "[,1]"s, "[1 2]"s, "{\"a\" 1}"s,
      "{1:2}"s, "{\"a\":1,\"b\"}"s, "nul"s, "nulls"s, "True"s, "{'a':1}"s, "\"\\x\""s, "\"\\u12\""s,
      "\"\\u12g4\""s, "\"a\tb\""s, "\"\x1f\""s, "\"open"s, "// note\n{}"s, "01"s, "-"s, "-a"s, "+1"s,
      ".5"s, "1."s, "1.e2"s, "1e"s, "1e+"s, "0x10"s, "NaN"s, "Infinity"s, "[\"a\" \"b\"]"s, "\xC3\xA9"s,
  };
  for (const auto& text : texts) {
    const auto strict = parse_strict_json(text);
    const auto record = parse_record_json(text);
    // ASSERT stops at the first text on which the parsers disagree, because comparing trees after
    // such a mismatch would mean nothing.
    ASSERT_EQ(record.has_value(), strict.has_value()) << testing::PrintToString(text);
    if (strict) {
      EXPECT_EQ(*record, *strict) << testing::PrintToString(text);
    }
  }
}

// Walks the tree with an explicit stack of pointers into it and stops at the first unreadable
// node; the order of the walk does not matter for the answer.
bool holds_unreadable(const JsonValue& value) {
  // Iterative: a tree the parser builds may be as deep as the limit, no deeper.
  std::vector<const JsonValue*> todo = {&value};
  while (!todo.empty()) {
    const JsonValue* v = todo.back();
    todo.pop_back();
    if (v->unreadable() != nullptr) return true;
    if (const auto* items = v->array())
      for (const auto& item : *items) todo.push_back(&item);
    if (const auto* members = v->object())
      for (const auto& member : *members) todo.push_back(&member.second);
  }
  return false;
}

TEST(StrictJsonRecordParse, KeepsAWellFormedValueItCannotHoldAsUnreadable) {
  constexpr std::array<std::string_view, 1> kKnown = {"a"};
  // Each skipped() value is checked first to be refused by the strict parser, so this test only
  // covers values the record parser has to defer.
  for (const auto& value : unknown_values::skipped()) {
    EXPECT_FALSE(parse_strict_json(value.text).has_value()) << value.label;
    // The odd value sits under the unknown key "x", beside the known key "a", so read_record must
    // return "a" without judging "x".
    const auto doc = parse_record_json(R"({"a":"kept","x":)" + value.text + "}");
    ASSERT_TRUE(doc.has_value()) << value.label << ": " << doc.error();
    // The record skips it without a look...
    const auto fields = read_record(*doc, kKnown, "struct T");
    ASSERT_TRUE(fields.has_value()) << value.label << ": " << fields.error();
    EXPECT_EQ(as_string(*(*fields)[0]).value(), "kept") << value.label;
    // ...while a reader that goes into it finds what cannot be read.
    const auto whole = parse_record_json(value.text);
    ASSERT_TRUE(whole.has_value()) << value.label << ": " << whole.error();
    EXPECT_TRUE(holds_unreadable(*whole)) << value.label;
  }
}

TEST(StrictJsonRecordParse, TellsWhyAValueCannotBeRead) {
  // The second argument sets the depth limit to 2. The outer array is level 1 and [[]] is level 2,
  // so only its inner empty array, at level 3, becomes unreadable. The other items are refused for
  // their own content: a number out of range, a lone surrogate escape, a byte that is not UTF-8,
  // and a bad escape in a key.
  const auto doc = parse_record_json("[1e400, \"\\ud800\", \"\xFF\", {\"\\udfff\": true}, [[]]]", 2);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  const auto& items = *doc->array();
  ASSERT_EQ(items.size(), 5u);
  // The reason is the strict parser's own refusal of that value.
  EXPECT_EQ(as_f64(items[0]).error(), parse_strict_json("1e400").error());
  EXPECT_NE(as_string(items[1]).error().find("surrogate"), std::string::npos) << as_string(items[1]).error();
  EXPECT_NE(as_string(items[2]).error().find("UTF-8"), std::string::npos) << as_string(items[2]).error();
  const auto& member = items[3].object()->front();
  EXPECT_EQ(member.first, "");
  // A key that cannot be read is left empty, and the error for its value is prefixed with "key: ".
  EXPECT_TRUE(as_bool(member.second).error().starts_with("key: ")) << as_bool(member.second).error();
  EXPECT_EQ(items[4].array()->front().unreadable()->reason, "recursion limit exceeded");
  // describe gives the bare stored reason, with no prefix.
  EXPECT_EQ(describe(items[0]), parse_strict_json("1e400").error());
}

TEST(StrictJsonRecordParse, BuildsUpToTheDepthLimitAndWalksTheRest) {
  // Alone, this many arrays sit exactly at the limit, so nothing in the tree is cut.
  const auto at_limit = parse_record_json(unknown_values::nested_arrays(kStrictJsonDepth));
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_FALSE(holds_unreadable(*at_limit));
  // The tree goes on as usual up to the limit; only the container that reaches past it is cut,
  // and what follows it is read again.
  for (std::size_t depth : {kStrictJsonDepth, std::size_t{100000}}) {
    // Inside the object the first array is at level 2, so the innermost of kStrictJsonDepth arrays
    // lands at the limit plus one and is cut, just as with 100000.
    const auto doc = parse_record_json(R"({"a":1,"deep":)" + unknown_values::nested_arrays(depth) + R"(,"b":2})");
    ASSERT_TRUE(doc.has_value()) << depth;
    const auto& members = *doc->object();
    ASSERT_EQ(members.size(), 3u) << depth;
    // "b" after the cut container is still parsed, so reading resumes once the skipped text ends.
    EXPECT_EQ(std::get<std::uint64_t>(members[2].second.data), 2u);
    const JsonValue* level = &members[1].second;
    // Each step moves one level down, from level 2 to the limit; after the loop, level points at
    // the first node past the limit.
    for (std::size_t at = 2; at <= kStrictJsonDepth; ++at) {
      ASSERT_NE(level->array(), nullptr) << depth << " at " << at;
      ASSERT_EQ(level->array()->size(), 1u) << depth << " at " << at;
      level = &level->array()->front();
    }
    ASSERT_NE(level->unreadable(), nullptr) << depth;
    EXPECT_EQ(level->unreadable()->reason, "recursion limit exceeded");
  }
}

TEST(StrictJsonRecordParse, RefusesTextThatIsNotWellFormedAtAnyDepth) {
  // Broken syntax fails the whole text at any depth: unreadable nodes stand in only for
  // well-formed values.
  for (const auto& value : unknown_values::malformed()) {
    EXPECT_FALSE(parse_record_json(value.text).has_value()) << value.label;
    EXPECT_FALSE(parse_record_json(R"({"a":"kept","x":)" + value.text + "}").has_value()) << value.label;
  }
}

// --- read_record -------------------------------------------------------------------------------

constexpr std::array<std::string_view, 3> kFields = {"a", "b", "c"};

TEST(StrictJsonRecord, ObjectFormMatchesKnownKeysAndLeavesOthersAbsent) {
  const auto v = parsed(R"({"c": 3, "a": 1})");
  // read_record returns one pointer per name in kFields, in that order; each points into v or is
  // null when that field is absent. The third argument names the expected type in error texts.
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
  // Unknown keys are skipped even when repeated, or when they hold repeats of their own. Matching
  // is case-sensitive, so "A" does not fill "a".
  const auto v = parsed(R"({"z": {"k": 1, "k": 2}, "b": "x", "z": null, "A": 5})");
  const auto fields = read_record(v, kFields, "struct T");
  ASSERT_TRUE(fields.has_value()) << fields.error();
  EXPECT_EQ((*fields)[0], nullptr);
  ASSERT_NE((*fields)[1], nullptr);
  EXPECT_EQ(std::get<std::string>((*fields)[1]->data), "x");
  EXPECT_EQ((*fields)[2], nullptr);
}

TEST(StrictJsonRecord, RepeatedKnownKeyIsAnError) {
  // A known key given twice fails even when both values are the same.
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
        // In array form each field points at the array element itself; a JSON null element still
        // counts as given.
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
  // With 4 elements against 3 fields, the error gives both counts and the type name.
  EXPECT_EQ(fields.error(), "invalid length 4, expected struct T with at most 3 elements");
}

TEST(StrictJsonRecord, OtherKindsAreErrors) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Any value that is neither an object nor an array is refused, and scalars show their value in
  // the message.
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
  // Errors name the kind that was found, with its value for scalars but only "sequence" or "map"
  // for containers, and then the type that was expected.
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
  // An integer read as f64 is converted rather than refused.
  EXPECT_EQ(as_f64(parsed("-3")).value(), -3.0);
}

TEST(StrictJsonAccess, IntegerReadsCheckTheRange) {
  EXPECT_EQ(as_u32(parsed("0")).value(), 0u);
  // Range checks include both ends. A number of the right kind outside the range gives "invalid
  // value" rather than "invalid type".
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
  // One past the int64 maximum is held as uint64, so reading it as i64 is a range error and not a
  // type error.
  EXPECT_EQ(as_i64(parsed("9223372036854775808")).error(),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(as_u64(parsed("18446744073709551615")).value(), UINT64_MAX);
  EXPECT_EQ(as_u64(parsed("-1")).error(), "invalid value: integer `-1`, expected u64");
}

TEST(StrictJsonAccess, StringMapKeepsTheLastValueOfARepeatedName) {
  // A later repeat replaces the earlier value, and std::map orders the result by key.
  const auto map = as_string_map(parsed(R"({"X-B":"1","X-A":"2","X-A":"3"})"));
  ASSERT_TRUE(map.has_value()) << map.error();
  const std::map<std::string, std::string> expected = {{"X-A", "3"}, {"X-B", "1"}};
  EXPECT_EQ(*map, expected);
}

TEST(StrictJsonAccess, StringMapRefusesNonTextValuesAndNonObjects) {
  // A single value that is not a string fails the whole map.
  EXPECT_EQ(as_string_map(parsed(R"({"a":"1","b":2})")).error(),
            "invalid type: integer `2`, expected a string");
  EXPECT_EQ(as_string_map(parsed(R"({"a":null})")).error(),
            "invalid type: null, expected a string");
  EXPECT_EQ(as_string_map(parsed("null")).error(), "invalid type: null, expected a map");
  EXPECT_EQ(as_string_map(parsed(R"([["a","b"]])")).error(),
            "invalid type: sequence, expected a map");
}

// --- field reads -------------------------------------------------------------------------------

TEST(StrictJsonField, AbsentFieldsTakeTheirDefaultAndMismatchesNameTheField) {
  const auto text = parsed(R"("t")");
  const auto flag = parsed("true");
  const auto null = parsed("null");
  const auto number = parsed("1");
  // An absent field, given as a null pointer, takes the type's default. A JSON null is a type
  // error for the plain reads but means no value for the optional bool read.
  EXPECT_EQ(read_string_field(nullptr, "name").value(), "");
  EXPECT_EQ(read_string_field(&text, "name").value(), "t");
  EXPECT_EQ(read_string_field(&null, "name").error(), "name: invalid type: null, expected a string");
  EXPECT_EQ(read_bool_field(nullptr, "suite").value(), false);
  EXPECT_EQ(read_bool_field(&flag, "suite").value(), true);
  EXPECT_EQ(read_bool_field(&null, "suite").error(), "suite: invalid type: null, expected a boolean");
  EXPECT_EQ(read_optional_bool_field(nullptr, "account").value(), std::nullopt);
  EXPECT_EQ(read_optional_bool_field(&null, "account").value(), std::nullopt);
  EXPECT_EQ(read_optional_bool_field(&flag, "account").value(), true);
  EXPECT_EQ(read_optional_bool_field(&number, "account").error(),
            "account: invalid type: integer `1`, expected a boolean");
  const auto unreadable = parse_record_json("1e400");
  // An unreadable node given as a field yields the field name followed by the reason stored for
  // that node.
  EXPECT_EQ(read_string_field(&*unreadable, "name").error(), "name: " + parse_strict_json("1e400").error());
}

// --- to_nlohmann -------------------------------------------------------------------------------

TEST(StrictJsonConvert, MatchesNlohmannWithTheLastRepeatWinning) {
  // A nlohmann object holds one value per key, so the last repeat wins at each level, nested
  // objects included.
  const auto v = parsed(R"({"k":1,"list":[null,true,-2,3.5,"s",{"d":1,"d":2}],"k":"last"})");
  const auto expected =
      nlohmann::json::parse(R"({"k":"last","list":[null,true,-2,3.5,"s",{"d":2}]})");
  EXPECT_EQ(to_nlohmann(v), expected);
}

}  // namespace
}  // namespace korrin_desktop::platform
