/*
 * Tests how the shell settings are read. parse_shell_config accepts one JSON record, either an
 * object with known keys in any order or an array holding the fields by position. Any invalid
 * content gives ShellConfig{} as a whole, never a partly filled one, while unknown keys with
 * well-formed values are skipped. read_shell_config adds file handling and logs one line per read:
 * a debug line for a missing or accepted file, or a warning that gives the reason for refusal.
 * display_name chooses between the configured name and a fallback.
 */
#include "shell/shell_config.hpp"

#include <gtest/gtest.h>

#include "captured_log.hpp"
#include "temp_folder.hpp"
#include "unknown_values.hpp"

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace korrin_desktop::shell {

// Lets gtest print a ShellConfig in failure messages; it sits in the shell namespace so that
// argument-dependent lookup finds it. An unset account prints as none, unlike false.
void PrintTo(const ShellConfig& c, std::ostream* os) {
  *os << "{app=\"" << c.app << "\" name=\"" << c.name << "\" version=\"" << c.version
      << "\" headers={";
  for (const auto& [k, v] : c.headers) *os << k << ":" << v << ",";
  *os << "} suite=" << c.suite
      << " account=" << (c.account ? (*c.account ? "true" : "false") : "none");
  if (c.updates) {
    *os << " updates={" << c.updates->endpoint << "," << c.updates->pubkey << ","
        << (c.updates->auto_check ? "true" : "false") << "}";
  }
  *os << "}";
}

namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

struct Case {
  std::string label;
  std::string text;
  ShellConfig expected;
};

ShellConfig with_app(std::string app) {
  ShellConfig c;
  c.app = std::move(app);
  return c;
}

// On a mismatch, each case reports its label and the input text.
void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(parse_shell_config(c.text), c.expected) << c.label << ": " << c.text;
  }
}

// The full config must come out the same with the keys reordered. An empty updates object or array
// gives updates present with default fields, which differs from updates being absent. A missing
// auto gives false, and the two-element array form fills endpoint and pubkey. Unknown keys inside
// updates, even repeated ones, are skipped, and string values are kept exactly as written, spaces
// included.
TEST(ShellConfigParse, ReadsTheObjectForm) {
  ShellConfig full;
  full.app = "https://app.example/";
  full.name = "Notes";
  full.version = "1.2.3";
  full.headers = {{"X-Client", "desktop"}, {"X-Empty", ""}};
  full.suite = true;
  full.account = true;
  full.updates = UpdateConfig{
      .endpoint = "https://u.example/{{target}}", .pubkey = "KEY", .auto_check = false};

  ShellConfig no_auto;
  no_auto.updates = UpdateConfig{.endpoint = "e", .pubkey = "k", .auto_check = false};
  ShellConfig empty_updates;
  empty_updates.updates = UpdateConfig{};

  ShellConfig spaced;
  spaced.app = " a ";
  spaced.name = "\tName\n";

  expect_cases({
      {"every field", R"({"app":"https://app.example/","name":"Notes","version":"1.2.3",
          "headers":{"X-Client":"desktop","X-Empty":""},"suite":true,"account":true,
          "updates":{"endpoint":"https://u.example/{{target}}","pubkey":"KEY","auto":false}})",
       full},
      {"keys in another order",
       R"({"updates":{"auto":false,"pubkey":"KEY","endpoint":"https://u.example/{{target}}"},
          "account":true,"suite":true,"headers":{"X-Empty":"","X-Client":"desktop"},
          "version":"1.2.3","name":"Notes","app":"https://app.example/"})",
       full},
      {"updates fields default", R"({"updates":{}})", empty_updates},
      {"updates empty array", R"({"updates":[]})", empty_updates},
      {"updates auto absent", R"({"updates":{"endpoint":"e","pubkey":"k"}})", no_auto},
      {"updates in array form", R"({"updates":["e","k"]})", no_auto},
      {"updates unknown key skipped", R"({"updates":{"endpoint":"e","x":1,"x":[],"pubkey":"k"}})",
       no_auto},
      {"strings used as written", R"({"app":" a ","name":"\tName\n"})", spaced},
      {"white space around", " \r\n\t{\"app\":\"x\"}\n\n ", with_app("x")},
  });
}

// Positions are app, name, version, headers, suite, account, updates. A shorter array leaves the
// later fields at their defaults, and trailing nulls in the account and updates positions read as
// absent.
TEST(ShellConfigParse, ReadsTheArrayForm) {
  ShellConfig full;
  full.app = "a";
  full.name = "N";
  full.version = "v";
  full.headers = {{"H", "1"}};
  full.suite = true;
  full.account = false;
  full.updates = UpdateConfig{.endpoint = "e", .pubkey = "k", .auto_check = true};

  ShellConfig two;
  two.app = "a";
  two.name = "B";

  ShellConfig five = full;
  five.account.reset();
  five.updates.reset();

  expect_cases({
      {"two elements", R"(["a","B"])", two},
      {"seven elements", R"(["a","N","v",{"H":"1"},true,false,["e","k",true]])", full},
      {"five elements", R"(["a","N","v",{"H":"1"},true])", five},
      {"trailing nulls", R"(["a","N","v",{"H":"1"},true,null,null])", five},
  });
}

TEST(ShellConfigParse, EmptyRecordsGiveTheDefaults) {
  expect_cases({
      {"empty object", "{}", ShellConfig{}},
      {"empty array", "[]", ShellConfig{}},
  });
}

// account has three states: unset when absent or null, and otherwise the boolean given.
TEST(ShellConfigParse, AccountIsOptional) {
  ShellConfig none = with_app("x");
  ShellConfig no = with_app("x");
  no.account = false;
  ShellConfig yes = with_app("x");
  yes.account = true;
  expect_cases({
      {"absent", R"({"app":"x"})", none},
      {"null", R"({"app":"x","account":null})", none},
      {"false", R"({"app":"x","account":false})", no},
      {"true", R"({"app":"x","account":true})", yes},
  });
}

// Matching of known keys is case-sensitive, so "App" and "SUITE" are unknown and skipped. Unknown
// keys may repeat, and a repeated key inside an unknown value is not checked.
TEST(ShellConfigParse, UnknownKeysAreSkippedWhateverTheyHold) {
  ShellConfig expected = with_app("x");
  expected.suite = true;
  expect_cases({
      {"object with repeated keys", R"({"extra":{"k":1,"k":2},"app":"x","suite":true})", expected},
      {"repeated unknown key", R"({"extra":1,"app":"x","extra":null,"suite":true,"extra":[{}]})",
       expected},
      {"case differs from a known key", R"({"App":5,"app":"x","SUITE":"no","suite":true})",
       expected},
  });
}

namespace unknown_values = testing_support::unknown_values;

// Each well-formed value from skipped() is tried as an unknown key at the top level and inside
// updates, and neither placement changes the result.
TEST(ShellConfigParse, AnUnknownKeyIsSkippedWhateverWellFormedValueItHolds) {
  ShellConfig expected;
  expected.name = "Named";
  expected.suite = true;
  expected.updates = UpdateConfig{.endpoint = "e", .pubkey = "k", .auto_check = false};
  for (const auto& value : unknown_values::skipped()) {
    expect_cases({
        {"top level, " + value.label,
         R"({"name":"Named","extra":)" + value.text + R"(,"suite":true,"updates":{"endpoint":"e","pubkey":"k"}})",
         expected},
        {"in the updates section, " + value.label,
         R"({"name":"Named","suite":true,"updates":{"endpoint":"e","x":)" + value.text + R"(,"pubkey":"k"}})",
         expected},
    });
  }
}

// A malformed value is never skipped: at either level it makes the whole file give the defaults.
TEST(ShellConfigParse, AnUnknownKeyWhoseValueIsNotJsonGivesEveryDefault) {
  for (const auto& value : unknown_values::malformed()) {
    EXPECT_EQ(parse_shell_config(R"({"name":"Named","extra":)" + value.text + R"(,"suite":true})"), ShellConfig{})
        << value.label;
    EXPECT_EQ(parse_shell_config(R"({"name":"Named","updates":{"x":)" + value.text + "}}"), ShellConfig{})
        << value.label;
  }
}

TEST(ShellConfigParse, AKnownKeyHoldingAValueTheShellCannotReadGivesEveryDefault) {
  // A value nested 129 arrays deep is refused, whether it appears as a known field's value or as
  // the whole text. So are a number out of range, an invalid byte in a string, and strings or
  // header names the shell cannot read.
  const std::string deep = unknown_values::nested_arrays(129);
  const std::vector<std::string> cases = {
      R"({"suite":true,"name":"\ud800"})",
      R"({"suite":true,"version":1e400})",
      "{\"suite\":true,\"app\":\"\xFF\"}",
      R"({"suite":true,"headers":{"X-A":"\udc00"}})",
      R"({"suite":true,"headers":{"\ud800":"v"}})",
      R"({"suite":true,"headers":)" + deep + "}",
      R"({"suite":true,"account":)" + deep + "}",
      R"({"suite":true,"updates":{"endpoint":"e","pubkey":"\ud800"}})",
      R"({"suite":true,"updates":)" + deep + "}",
      R"(["a","\ud800"])",
      R"(["a","N","v",{},true,null,)" + deep + "]",
      "1e400",
      deep,
  };
  for (const auto& text : cases) EXPECT_EQ(parse_shell_config(text), ShellConfig{}) << text.substr(0, 80);
}

// Unlike top-level keys, a header name may repeat, and its last value wins.
TEST(ShellConfigParse, HeadersKeepTheLastValueOfARepeatedName) {
  ShellConfig expected;
  expected.headers = {{"X-A", "3"}, {"X-B", "1"}};
  expect_cases({{"repeated header", R"({"headers":{"X-B":"1","X-A":"2","X-A":"3"}})", expected}});
}

// A repeated known key is an error at both levels. A byte-order mark, or text after the value,
// refuses the file. An array of eight elements is too long. null is accepted only where the field
// is optional (account, and the trailing array slots), never for app, suite or headers.
TEST(ShellConfigParse, AnyInvalidContentGivesEveryDefault) {
  // Each case also sets valid fields, so that a partly applied file would show.
  const std::vector<std::string> cases = {
      // Not a single JSON value.
      R"({"app":"x","suite":true} x)",
      R"({"app":"x","suite":true}{})",
      "\xEF\xBB\xBF{\"app\":\"x\",\"suite\":true}",
      R"({"app":"x","suite":true)",
      ""s,
      // Not a record.
      "null",
      R"("x")",
      "1",
      "true",
      // Record rules.
      R"({"app":"x","name":"a","name":"b"})",
      R"({"app":"x","suite":true,"suite":true})",
      R"(["x","N","v",{},true,true,null,null])",
      // Field types.
      R"({"app":null,"suite":true})",
      R"({"app":"x","name":1})",
      R"({"app":"x","version":["1"]})",
      R"({"app":"x","suite":null})",
      R"({"app":"x","suite":"true"})",
      R"({"app":"x","suite":1})",
      R"({"app":"x","account":"yes"})",
      R"({"app":"x","account":0})",
      R"({"app":"x","headers":null})",
      R"({"app":"x","headers":[]})",
      R"({"app":"x","headers":{"X-A":"1","X-B":2}})",
      R"({"app":"x","headers":{"X-A":null}})",
      R"(["x",null])",
      // The updates record.
      R"({"app":"x","updates":"https://u.example"})",
      R"({"app":"x","updates":{"endpoint":"e","pubkey":"k","auto":null}})",
      R"({"app":"x","updates":{"endpoint":"e","pubkey":"k","auto":"yes"}})",
      R"({"app":"x","updates":{"endpoint":"e","endpoint":"e","pubkey":"k"}})",
      R"({"app":"x","updates":{"endpoint":null,"pubkey":"k"}})",
      R"({"app":"x","updates":["e","k",true,4]})",
  };
  for (const auto& text : cases) {
    EXPECT_EQ(parse_shell_config(text), ShellConfig{}) << text;
  }
}

class ShellConfigFileTest : public testing_support::TempFolderTest {};

TEST_F(ShellConfigFileTest, ReadsTheFile) {
  std::ofstream(root_ / "shell.json") << R"({"app":"x","name":"Notes"})";
  ShellConfig expected = with_app("x");
  expected.name = "Notes";
  EXPECT_EQ(read_shell_config(root_ / "shell.json"), expected);
}

// A folder or an empty file is treated like a missing one and gives the defaults.
TEST_F(ShellConfigFileTest, MissingOrUnreadableFileGivesTheDefaults) {
  EXPECT_EQ(read_shell_config(root_ / "missing.json"), ShellConfig{});
  fs::create_directory(root_ / "folder.json");
  EXPECT_EQ(read_shell_config(root_ / "folder.json"), ShellConfig{});
  std::ofstream(root_ / "empty.json");
  EXPECT_EQ(read_shell_config(root_ / "empty.json"), ShellConfig{});
}

// Each read gets its own CapturedLog, so only that read's lines are compared. Byte offsets count
// from zero: in {"account": false,} the closing brace is byte 18, where a key was expected.
TEST_F(ShellConfigFileTest, ARefusedFileIsAWarningThatSaysWhyAndAMissingOneADebugLine) {
  const std::string refused = "WARNING: shell.json refused, every setting takes its default: ";
  fs::create_directory(root_ / "folder");
  std::ofstream(root_ / "empty");
  std::ofstream(root_ / "comma") << R"({"account": false,})";
  std::ofstream(root_ / "bom") << "\xEF\xBB\xBF{}";
  std::ofstream(root_ / "account") << R"({"account": "no"})";
  std::ofstream(root_ / "good") << R"({"account": false})";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"missing", "DEBUG: no shell.json at " + (root_ / "missing").string() + "; every setting takes its default"},
      {"folder", refused + (root_ / "folder").string() + ": not a regular file"},
      {"empty", refused + (root_ / "empty").string() + ": EOF while parsing a value at byte 0"},
      {"comma", refused + (root_ / "comma").string() + ": expected a key at byte 18"},
      {"bom", refused + (root_ / "bom").string() + ": a byte-order mark is not allowed"},
      {"account", refused + (root_ / "account").string() + R"(: account: invalid type: string "no", expected a boolean)"},
      {"good", "DEBUG: settings from " + (root_ / "good").string()},
  };
  for (const auto& [name, line] : cases) {
    const testing_support::CapturedLog log;
    (void)read_shell_config(root_ / name);
    EXPECT_EQ(log.lines(), std::vector<std::string>{line}) << name;
  }
}

// Any non-empty name is used as written, spaces included; only the default config falls back to
// the given name.
TEST(ShellConfigDisplayName, PrefersTheConfiguredName) {
  ShellConfig named;
  named.name = "Notes";
  EXPECT_EQ(display_name(named, "Dunmere"), "Notes");
  EXPECT_EQ(display_name(ShellConfig{}, "Dunmere"), "Dunmere");
  ShellConfig spaces;
  spaces.name = " ";
  EXPECT_EQ(display_name(spaces, "Dunmere"), " ");
}

}  // namespace
}  // namespace korrin_desktop::shell
