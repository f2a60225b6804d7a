/*
 * Tests how update settings are accepted, read and stored. accept_feed decides whether the
 * configured endpoint and key count as a feed, parse_shell_config reads the updates section of
 * shell.json, and parse_prefs reads the person's own choice from updates.json. load_updates joins
 * a feed with the saved choice. kr_updates_status and kr_updates_set_auto then report and change
 * that choice, and auto_enabled lets a saved choice override the build's auto_check default.
 * Writes go to updates.json inside the data folder, and a save that fails still changes the choice
 * in memory.
 */
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "shell/shell_config.hpp"
#include "temp_folder.hpp"
#include "unknown_values.hpp"
#include "updates/prefs.hpp"
#include "updates/update_config.hpp"
#include "updates/updates.hpp"

namespace korrin_desktop::updates {
namespace {

using testing_support::TempFolderTest;

// Only passed through and compared for equality; no test looks inside it.
constexpr std::string_view kKey = "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3";

struct FeedCase {
  std::string_view label;
  std::string endpoint;
  std::string pubkey;
  bool accepted;
};

TEST(FeedAcceptance, NeedsTheExactHttpsPrefixAndAKeyThatIsNotOnlyWhiteSpace) {
  const std::array<FeedCase, 13> cases = {{
      {"plain https", "https://updates.example.com/{{target}}.json", std::string(kKey), true},
      {"prefix alone is accepted here", "https://", std::string(kKey), true},
      {"blank before the prefix", " https://updates.example.com/", std::string(kKey), false},
      {"prefix in capitals", "HTTPS://updates.example.com/", std::string(kKey), false},
      {"mixed case", "Https://updates.example.com/", std::string(kKey), false},
      {"plain http", "http://updates.example.com/", std::string(kKey), false},
      {"shorter than the prefix", "https:/", std::string(kKey), false},
      {"empty address", "", std::string(kKey), false},
      {"empty key", "https://u.example/", "", false},
      {"blanks, tabs and line breaks", "https://u.example/", " \t\r\n ", false},
      {"ideographic space and no-break space", "https://u.example/", "\u3000\u00a0\u2028", false},
      {"key with white space around it is kept", "https://u.example/", " \u3000k\t", true},
      {"a byte that is not UTF-8 is no white space", "https://u.example/", "\xff", true},
  }};
  for (const auto& c : cases) {
    auto feed = accept_feed(UpdateConfig{.endpoint = c.endpoint, .pubkey = c.pubkey, .auto_check = true});
    EXPECT_EQ(feed.has_value(), c.accepted) << c.label;
    if (feed) {
      EXPECT_EQ(feed->endpoint, c.endpoint) << c.label;  // untrimmed, exactly as written
      EXPECT_EQ(feed->pubkey, c.pubkey) << c.label;
      EXPECT_TRUE(feed->auto_check) << c.label;
    }
  }
  EXPECT_FALSE(accept_feed(std::nullopt));
}

TEST(FeedAcceptance, TrimsEveryUnicodeWhiteSpaceAtBothEnds) {
  // U+0085, U+1680, U+2009, U+202F, U+205F and U+3000 are all trimmed from the ends, while the
  // space between "a" and "b" stays.
  EXPECT_EQ(trim_unicode_white_space("\u0085\u1680 a b \u2009\u202f\u205f\u3000"), "a b");
  EXPECT_EQ(trim_unicode_white_space("\u200b"), "\u200b");  // zero width space has no White_Space property
  EXPECT_EQ(trim_unicode_white_space(""), "");
}

// The section as shell.json gives it, read with the rest of the file.
TEST(UpdateConfigReading, ObjectAndArrayFormsAndTheirErrorsFailTheWholeFile) {
  using shell::parse_shell_config;
  // The section is wrapped in a file whose app is "x", so when a broken section throws the whole
  // file back to its defaults, the loss of "x" shows it.
  auto with_app = [](std::string_view updates) {
    return parse_shell_config(std::string(R"({"app":"x","updates":)") + std::string(updates) + "}");
  };
  auto object = with_app(R"({"pubkey":"k","x":[1,{}],"endpoint":"https://e/","auto":true})");
  EXPECT_EQ(object.app, "x");
  EXPECT_EQ(object.updates, (UpdateConfig{"https://e/", "k", true}));

  // The array form reads endpoint, pubkey and auto in that order, and a missing auto is false.
  // "[]" gives a default-constructed UpdateConfig, while null means there is no section at all.
  auto two_texts = with_app(R"(["https://e/","k"])");
  EXPECT_EQ(two_texts.updates, (UpdateConfig{"https://e/", "k", false}));
  EXPECT_EQ(with_app("[]").updates, UpdateConfig{});
  EXPECT_EQ(with_app("null").updates, std::nullopt);

  // Each of these makes the whole file fall back to its defaults, app included.
  for (std::string_view broken : {R"(["https://e/","k",true,1])", R"({"endpoint":"a","endpoint":"b"})",
                                  R"({"auto":null})", R"({"pubkey":1})", R"("https://e/")", "true"}) {
    // Covers a fourth element, a repeated key, a null or non-boolean value, and a section that is
    // neither an object nor an array.
    EXPECT_EQ(with_app(broken), shell::ShellConfig{}) << broken;
  }
  // The array form of shell.json: the section is its seventh element.
  EXPECT_EQ(parse_shell_config(R"(["a","","",{},false,null,["https://e/","k",true]])").updates,
            (UpdateConfig{"https://e/", "k", true}));
}

// White space around the value is allowed, and "[bool]" is the array form. A null or non-boolean
// value, a missing key, a repeated key, a second array element, trailing text, a leading UTF-8
// byte order mark and empty text all leave the choice unset.
TEST(PrefsReading, OnlyAWellFormedChoiceCounts) {
  struct Case {
    std::string_view text;
    std::optional<bool> choice;
  };
  const std::array<Case, 15> cases = {{
      {R"({"auto":true})", true},
      {R"({"auto":false})", false},
      {" \t\n{ \"other\": [1], \"auto\" : false }\r\n", false},
      {"[false]", false},
      {"[true]", true},
      {R"({"auto":null})", std::nullopt},
      {"{}", std::nullopt},
      {"[]", std::nullopt},
      {R"({"auto":true} x)", std::nullopt},
      {R"({"auto":true}{})", std::nullopt},
      {R"({"auto":1})", std::nullopt},
      {"[true, false]", std::nullopt},
      {R"({"auto":true,"auto":false})", std::nullopt},
      {"\xEF\xBB\xBF{\"auto\":true}", std::nullopt},
      {"", std::nullopt},
  }};
  for (const auto& c : cases) EXPECT_EQ(parse_prefs(c.text).auto_check, c.choice) << c.text;
}

namespace unknown_values = testing_support::unknown_values;

// The values include numbers beyond double range, lone surrogates, non-UTF-8 bytes and nesting
// 100,000 deep. Under an unknown key none of them stops "auto" from being read, whether "auto"
// comes before or after.
TEST(PrefsReading, AnUnknownKeyIsSkippedWhateverWellFormedValueItHolds) {
  for (const auto& value : unknown_values::skipped()) {
    EXPECT_EQ(parse_prefs(R"({"x":)" + value.text + R"(,"auto":false})").auto_check, false) << value.label;
    EXPECT_EQ(parse_prefs(R"({"auto":true,"x":)" + value.text + "}").auto_check, true) << value.label;
    // The one known key is read as ever: a value it cannot take leaves the choice unset.
    EXPECT_EQ(parse_prefs(R"({"auto":)" + value.text + "}").auto_check, std::nullopt) << value.label;
    EXPECT_EQ(parse_prefs("[" + value.text + "]").auto_check, std::nullopt) << value.label;
  }
}

// Even with "auto":false written before it, text that is not JSON makes the whole file unreadable.
TEST(PrefsReading, AnUnknownKeyWhoseValueIsNotJsonLeavesTheChoiceUnset) {
  for (const auto& value : unknown_values::malformed()) {
    EXPECT_EQ(parse_prefs(R"({"auto":false,"x":)" + value.text + "}").auto_check, std::nullopt) << value.label;
  }
}

class UpdatesFile : public TempFolderTest {
 protected:
  std::string read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // data() is the folder that load_updates is given; file() is where the choice is expected to be
  // saved.
  std::filesystem::path data() { return root_ / "share" / "app.korrin.dunmere"; }
  std::filesystem::path file() { return data() / "updates.json"; }
  static UpdateConfig feed(bool auto_check) { return {"https://u.example/", std::string(kKey), auto_check}; }
};

// set_auto creates the missing folders and writes the compact object, and its reply carries
// availability together with the new choice. A load with feed(true) still reads the saved false,
// so the file outranks the build default.
TEST_F(UpdatesFile, ChoiceIsWrittenCompactIntoNewFoldersAndTheLastOneStays) {
  auto up = load_updates(feed(false), data());
  ASSERT_EQ(up->prefs_file, file());
  EXPECT_EQ(kr_updates_set_auto(*up, true).dump(), R"({"available":true,"auto":true})");
  EXPECT_EQ(read(file()), R"({"auto":true})");
  EXPECT_EQ(kr_updates_set_auto(*up, false).dump(), R"({"available":true,"auto":false})");
  EXPECT_EQ(read(file()), R"({"auto":false})");
  // Nothing but the file itself is left beside it: the write went through a temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data()), {}), 1);
  EXPECT_EQ(load_updates(feed(true), data())->auto_choice(), false);
}

// Without a feed, the reply reports false for both "available" and "auto", even right after
// setting true, but the choice is still saved to the file.
TEST_F(UpdatesFile, WithoutAFeedTheChoiceIsStillKeptButNothingIsAvailable) {
  auto up = load_updates(std::nullopt, data());
  EXPECT_EQ(kr_updates_status(*up).dump(), R"({"available":false,"auto":false})");
  EXPECT_EQ(kr_updates_set_auto(*up, true).dump(), R"({"available":false,"auto":false})");
  EXPECT_EQ(read(file()), R"({"auto":true})");
  // A section that fails acceptance is no feed either.
  auto refused = load_updates(UpdateConfig{"http://u.example/", "k", true}, data());
  EXPECT_FALSE(refused->feed);
  EXPECT_FALSE(auto_enabled(*refused));
}

// With no file, auto follows the build's auto_check. A saved boolean overrides it either way, as
// with [true] over false. A null, missing or unreadable choice leaves the default in force.
TEST_F(UpdatesFile, ThePersonsChoiceOverridesTheBuildsDefault) {
  EXPECT_FALSE(auto_enabled(*load_updates(feed(false), data())));  // no file, no auto: off
  EXPECT_TRUE(auto_enabled(*load_updates(feed(true), data())));
  write_file(file(), R"({"auto":false})");
  EXPECT_FALSE(auto_enabled(*load_updates(feed(true), data())));
  write_file(file(), R"({"auto":null})");
  EXPECT_TRUE(auto_enabled(*load_updates(feed(true), data())));
  write_file(file(), "{}");
  EXPECT_TRUE(auto_enabled(*load_updates(feed(true), data())));
  write_file(file(), "[true]");
  EXPECT_TRUE(auto_enabled(*load_updates(feed(false), data())));
  write_file(file(), R"({"note":"\ud800","auto":false,"deep":)" + unknown_values::nested_arrays(100000) + "}");
  EXPECT_FALSE(auto_enabled(*load_updates(feed(true), data())));
}

// The data folder path is an ordinary file, so the save cannot create updates.json. The reply
// still shows the new choice, and the file is left unchanged.
TEST_F(UpdatesFile, AFailedSaveStillChangesTheChoiceInMemory) {
  write_file(root_ / "blocker", "a file where the data folder should be");
  auto up = load_updates(feed(false), root_ / "blocker");
  EXPECT_EQ(kr_updates_set_auto(*up, true).dump(), R"({"available":true,"auto":true})");
  EXPECT_EQ(read(root_ / "blocker"), "a file where the data folder should be");
}

// With no data folder there is no prefs file, yet setting the choice still answers with the new
// value.
TEST(UpdatesState, WithoutADataFolderNothingIsReadOrWritten) {
  auto up = load_updates(UpdateConfig{"https://u.example/", "k", false}, std::nullopt);
  EXPECT_FALSE(up->prefs_file);
  EXPECT_EQ(kr_updates_set_auto(*up, true).dump(), R"({"available":true,"auto":true})");
}

}  // namespace
}  // namespace korrin_desktop::updates
