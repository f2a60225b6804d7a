/*
 * Tests the multi-window suite: how window labels map to app ids, which app ids and search strings
 * pass, how open-window arguments are read from a JSON object or array, and the order in which
 * check_open refuses a request. They also pin the Suite's shared state, a window-number counter
 * and a per-label store of handed paths, and the sort order, JSON reply and hub notification
 * script for the window list. Each table-driven test streams the failing input after its
 * expectation, so a broken row names itself.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "files/grants.hpp"
#include "app/reply.hpp"
#include "temp_folder.hpp"
#include "windows/suite.hpp"
#include "windows/suite_commands.hpp"

namespace korrin_desktop {
namespace {

using nlohmann::json;
using testing_support::TempFolderTest;
using windows::OpenArgs;

TEST(AppOfLabel, MapsHubAndAppWindowLabels) {
  struct Case {
    std::string_view label;
    std::optional<std::string> app;
  };
  // Only "main" maps to the hub, and only exactly: "Main" and "main " fail. Other labels must be
  // "app-ID-N", split at the last "-", with N a decimal number that fits in 32 bits: 4294967295
  // passes and 4294967296 fails. One leading "+" and leading zeros are accepted; "++1", "1a" and "
  // 1" are not. Splitting at the last "-" explains "app-notes--1": the number is "1" and the id is
  // "notes-".
  const Case cases[] = {
      {"main", "plenark"},
      {"app-notes-1", "notes"},
      {"app-notes-4294967295", "notes"},
      {"app-notes-007", "notes"},
      {"app-notes-+3", "notes"},
      {"app-my-app-12", "my-app"},  // split at the last "-"
      {"app--1", ""},               // the id before the number may be empty
      {"app-Notes-2", "Notes"},     // the label rule does not judge the id
      {"app-notes-4294967296", std::nullopt},
      {"app-notes-99999999999999999999", std::nullopt},
      {"app-notes-", std::nullopt},
      {"app-notes-+", std::nullopt},
      {"app-notes-++1", std::nullopt},
      {"app-notes--1", "notes-"},    // "-1" splits at its own "-": "1" after "notes-"
      {"app-notes-1a", std::nullopt},
      {"app-notes- 1", std::nullopt},
      {"app-notes", std::nullopt},
      {"app-", std::nullopt},
      {"account", std::nullopt},
      {"popup-1", std::nullopt},
      {"Main", std::nullopt},
      {"main ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(windows::app_of_label(c.label), c.app) << c.label;
}

TEST(IsAppId, AllowsOneTo32LowerCaseLettersAndDigits) {
  EXPECT_TRUE(windows::is_app_id("notes"));
  EXPECT_TRUE(windows::is_app_id("a1b2"));
  EXPECT_TRUE(windows::is_app_id("7"));
  EXPECT_TRUE(windows::is_app_id(std::string(32, 'z')));
  // The NUL case is built with an explicit length of 3, because constructing from the bare literal
  // would stop at the NUL and test "a" instead.
  const std::string refused[] = {"",      std::string(33, 'a'), "Notes", "my-app", "my_app",
                                 "no tes", "caf\xc3\xa9",         "../x",  "a/b",    std::string("a\0b", 3)};
  for (const auto& id : refused) EXPECT_FALSE(windows::is_app_id(id)) << id;
}

// An empty string passes; anything else must start with "?". The whole string may hold at most 512
// bytes: "?" plus 511 passes, "?" plus 512 fails. Only visible ASCII is allowed, so space, tab,
// newline, DEL and UTF-8 bytes are refused, and "#" and backslash are refused as well.
TEST(IsSearch, AllowsAQueryOfVisibleAsciiWithoutFragmentOrBackslash) {
  const std::string allowed[] = {"", "?", "?doc=1&mode=edit", "?a=%20b", "?x=~!$'()*+,;:@/?", "?" + std::string(511, 'q')};
  for (const auto& s : allowed) EXPECT_TRUE(windows::is_search(s)) << s;
  const std::string refused[] = {"doc=1",   "?a b",     "?a#b",      "?a\\b",      "?" + std::string(512, 'q'),
                                 "?a\tb",   "?caf\xc3\xa9", "?a\x7f", "#?a",        "?a\nb"};
  for (const auto& s : refused) EXPECT_FALSE(windows::is_search(s)) << s;
}

// Only app is required. Missing paths and search read as empty, key order does not matter, and an
// unknown key such as "other" is skipped whatever it holds. An empty app name still reads here;
// check_open refuses it later.
TEST(ReadOpenArgs, ReadsTheObjectForm) {
  struct Case {
    std::string_view json_text;
    OpenArgs args;
  };
  const Case cases[] = {
      {R"({"app":"notes","paths":["/a","/b"],"search":"?x=1"})", {"notes", {"/a", "/b"}, "?x=1"}},
      {R"({"app":"notes"})", {"notes", {}, ""}},
      {R"({"app":"","paths":[]})", {"", {}, ""}},
      {R"({"search":"?q","app":"cal","other":{"deep":[1]}})", {"cal", {}, "?q"}},
  };
  for (const auto& c : cases) {
    const auto args = windows::read_open_args(json::parse(c.json_text));
    ASSERT_TRUE(args) << c.json_text << ": " << args.error();
    EXPECT_EQ(*args, c.args) << c.json_text;
  }
}

// In the array form, position gives the field: app, then paths, then search. Trailing elements may
// be left out and then read as empty.
TEST(ReadOpenArgs, ReadsTheArrayFormOfOneToThreeElements) {
  struct Case {
    std::string_view json_text;
    OpenArgs args;
  };
  const Case cases[] = {
      {R"(["notes"])", {"notes", {}, ""}},
      {R"(["notes",["/a"]])", {"notes", {"/a"}, ""}},
      {R"(["notes",[],"?doc=2"])", {"notes", {}, "?doc=2"}},
  };
  for (const auto& c : cases) {
    const auto args = windows::read_open_args(json::parse(c.json_text));
    ASSERT_TRUE(args) << c.json_text << ": " << args.error();
    EXPECT_EQ(*args, c.args) << c.json_text;
  }
}

// Errors are compared as exact text, so their wording is part of what callers get. A present field
// of the wrong type is reported before a missing app: {"paths":7} names the paths type, not the
// missing field. An empty array and an over-long array are reported differently, and any top-level
// value that is neither an object nor an array gets the "expected struct OpenArgs" text.
TEST(ReadOpenArgs, RefusesWithTheReadersDescription) {
  struct Case {
    std::string_view json_text;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({})", "missing field `app`"},
      {R"({"paths":["/a"]})", "missing field `app`"},
      {R"({"app":1})", "invalid type: integer `1`, expected a string"},
      {R"({"app":null})", "invalid type: null, expected a string"},
      {R"({"app":"notes","paths":"/a"})", "invalid type: string \"/a\", expected a sequence"},
      {R"({"app":"notes","paths":null})", "invalid type: null, expected a sequence"},
      {R"({"app":"notes","paths":["/a",2]})", "invalid type: integer `2`, expected a string"},
      {R"({"app":"notes","search":false})", "invalid type: boolean `false`, expected a string"},
      {R"({"paths":7})", "invalid type: integer `7`, expected a sequence"},
      {R"([])", "invalid length 0, expected struct OpenArgs with 3 elements"},
      {R"(["notes",[],"",4])", "invalid length 4, expected fewer elements in array"},
      {R"([3])", "invalid type: integer `3`, expected a string"},
      {R"("notes")", "invalid type: string \"notes\", expected struct OpenArgs"},
      {R"(null)", "invalid type: null, expected struct OpenArgs"},
  };
  for (const auto& c : cases) {
    const auto args = windows::read_open_args(json::parse(c.json_text));
    ASSERT_FALSE(args) << c.json_text;
    EXPECT_EQ(args.error(), c.error) << c.json_text;
  }
}

// The web folder holds a hub page, a "notes" app with an index.html, a "plenark" app folder that
// also has one, and an "empty" app folder with no index.html. Two absolute files are granted
// before each test.
class CheckOpenTest : public TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    write_file(root_ / "web" / "index.html", "hub");
    write_file(root_ / "web" / "apps" / "notes" / "index.html", "notes");
    write_file(root_ / "web" / "apps" / "plenark" / "index.html", "hub again");
    std::filesystem::create_directories(root_ / "web" / "apps" / "empty");
    files::grant_file(grants_, "/home/p/granted.txt");
    files::grant_file(grants_, "/home/p/other.txt");
  }

  // Maps success to "passed", so accepted and refused rows can share one expected-string column.
  [[nodiscard]] std::string refusal(const windows::Suite& suite, const std::string& caller, const OpenArgs& args) {
    const auto checked = windows::check_open(caller, suite, grants_, args);
    return checked ? std::string("passed") : checked.error();
  }

  files::Grants grants_{std::nullopt};
};

// With the third constructor argument false, every call gets "off: not the suite" first, even with
// a bad app and search. Next, any caller other than "main" is refused. Then the app is checked: an
// invalid id, or the hub's own "plenark", gives a bare "unknown app" without echoing the name,
// while a valid id with no index.html gives "unknown app ID". The search is checked next and the
// paths last, in order. For example, a missing path together with "?a b" yields "bad search", and
// "relative.txt" is named before the missing absolute path because it comes first.
TEST_F(CheckOpenTest, RefusesInTheOrderOfItsChecks) {
  const windows::Suite suite(root_ / "web", std::nullopt, true, {});
  const windows::Suite single(root_ / "web", std::nullopt, false, {});
  struct Case {
    const windows::Suite* suite;
    std::string caller;
    OpenArgs args;
    std::string_view reply;
  };
  const Case cases[] = {
      {&single, "main", {"notes", {}, ""}, "off: not the suite"},
      {&single, "app-notes-1", {"Bad!", {}, "bad"}, "off: not the suite"},
      {&suite, "app-notes-1", {"notes", {}, ""}, "not_allowed: only the hub opens windows"},
      {&suite, "account", {"", {}, ""}, "not_allowed: only the hub opens windows"},
      {&suite, "main", {"Notes", {}, ""}, "unknown app"},
      {&suite, "main", {"my-app", {}, ""}, "unknown app"},
      {&suite, "main", {"", {}, ""}, "unknown app"},
      {&suite, "main", {std::string(33, 'n'), {}, ""}, "unknown app"},
      {&suite, "main", {"plenark", {}, ""}, "unknown app"},
      {&suite, "main", {"calendar", {}, "bad"}, "unknown app calendar"},
      {&suite, "main", {"empty", {}, ""}, "unknown app empty"},
      {&suite, "main", {"notes", {}, "doc=1"}, "bad search"},
      {&suite, "main", {"notes", {"/home/p/missing.txt"}, "?a b"}, "bad search"},
      {&suite, "main", {"notes", {}, "?a#b"}, "bad search"},
      {&suite, "main", {"notes", {}, "?a\\b"}, "bad search"},
      {&suite, "main", {"notes", {}, "?" + std::string(512, 'q')}, "bad search"},
      {&suite, "main", {"notes", {"/home/p/granted.txt", "/home/p/missing.txt"}, ""},
       "not_allowed: /home/p/missing.txt"},
      {&suite, "main", {"notes", {"relative.txt", "/home/p/missing.txt"}, ""}, "not_allowed: relative.txt"},
      {&suite, "main", {"notes", {}, ""}, "passed"},
      {&suite, "main", {"notes", {}, "?"}, "passed"},
      {&suite, "main", {"notes", {"/home/p/granted.txt", "/home/p/other.txt"}, "?doc=1&mode=edit"}, "passed"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal(*c.suite, c.caller, c.args), c.reply) << c.caller << " " << c.args.app << " " << c.args.search;
}

// The first path is granted and the second is not. check_open must therefore judge every path
// before it grants anything or takes a window number. The sibling .krsheets file stays ungranted,
// and the first take_window_number afterwards still returns 1.
TEST_F(CheckOpenTest, ARefusedSecondPathGrantsNothingAndTakesNoNumber) {
  windows::Suite suite(root_ / "web", std::nullopt, true, {});
  // Opening a .krsheets file grants its folder too; the refusal must come before any grant.
  files::grant_file(grants_, "/home/p/book.krsheets");
  const OpenArgs args{"notes", {"/home/p/book.krsheets", "/home/p/missing.txt"}, ""};
  EXPECT_EQ(refusal(suite, "main", args), "not_allowed: /home/p/missing.txt");
  EXPECT_FALSE(files::is_granted(grants_, "/home/p/missing.txt"));
  EXPECT_FALSE(files::is_granted(grants_, "/home/p/sheet-2.krsheets")) << "the folder was granted";
  EXPECT_EQ(suite.take_window_number(), 1u);
}

// Each Suite counts on its own, starting at 1.
TEST(SuiteState, WindowNumbersStartAtOneAndNeverRepeat) {
  windows::Suite suite("/web", std::nullopt, true, {});
  EXPECT_EQ(suite.take_window_number(), 1u);
  EXPECT_EQ(suite.take_window_number(), 2u);
  EXPECT_EQ(suite.take_window_number(), 3u);
}

// take on a label that was never set returns an empty list. set replaces the whole list rather
// than appending, so {"/a","/b"} followed by {"/c"} leaves only "/c". take also removes the entry,
// so a second take is empty. Labels are kept apart from one another.
TEST(SuiteState, HandedPathsAreTakenOnceAndReplacedWhole) {
  windows::Suite suite("/web", std::nullopt, true, {});
  auto& handed = suite.handed_paths;
  EXPECT_EQ(handed.take("app-notes-1"), std::vector<std::string>{});
  handed.set("app-notes-1", {"/a", "/b"});
  handed.set("app-notes-1", {"/c"});
  handed.set("app-cal-2", {"/d"});
  EXPECT_EQ(handed.take("app-notes-1"), std::vector<std::string>{"/c"});
  EXPECT_EQ(handed.take("app-notes-1"), std::vector<std::string>{});
  EXPECT_EQ(handed.take("app-cal-2"), std::vector<std::string>{"/d"});
}

// The hub comes first and the rest sort by plain byte comparison, not by number or case.
// "app-Zed-4" precedes "app-cal-3" because 'Z' (0x5A) is less than 'c', and "app-notes-10"
// precedes "app-notes-2" because '1' is less than '2'.
TEST(WindowEntries, HubFirstThenLabelBytes) {
  std::vector<windows::WindowEntry> entries{
      {"app-notes-2", "notes", "Two", false},
      {"app-cal-3", "cal", "Cal", false},
      {"main", "plenark", "Hub", true},
      {"app-notes-10", "notes", "Ten", false},
      {"app-Zed-4", "Zed", "Upper", false},
  };
  windows::sort_window_entries(entries);
  std::vector<std::string> order;
  for (const auto& e : entries) order.push_back(e.id);
  EXPECT_EQ(order, (std::vector<std::string>{"main", "app-Zed-4", "app-cal-3", "app-notes-10", "app-notes-2"}));
}

// Keys come out in the order id, app, title, focused. Quotes inside the title are escaped, and an
// empty list is "[]".
TEST(WindowEntries, ReplyKeepsTheKeyOrderAndIsCompact) {
  const std::vector<windows::WindowEntry> entries{{"main", "plenark", "Hub \"1\"", true},
                                                  {"app-notes-1", "notes", "", false}};
  EXPECT_EQ(platform::compact_json(windows::window_entries_json(entries)),
            R"([{"id":"main","app":"plenark","title":"Hub \"1\"","focused":true},)"
            R"({"id":"app-notes-1","app":"notes","title":"","focused":false}])");
  EXPECT_EQ(platform::compact_json(windows::window_entries_json({})), "[]");
}

// The && guard makes the script do nothing while the hub page has not defined
// window.__krDesktopWindows. The payload puts id before type, and type is the WindowChange value's
// name.
TEST(WindowChangeScript, CallsTheHubListenerWithIdThenType) {
  EXPECT_EQ(windows::window_change_script("app-notes-1", windows::WindowChange::opened),
            R"(window.__krDesktopWindows&&window.__krDesktopWindows({"id":"app-notes-1","type":"opened"}))");
  EXPECT_EQ(windows::window_change_script("app-cal-12", windows::WindowChange::closed),
            R"(window.__krDesktopWindows&&window.__krDesktopWindows({"id":"app-cal-12","type":"closed"}))");
  EXPECT_EQ(windows::window_change_script("app-cal-12", windows::WindowChange::focus),
            R"(window.__krDesktopWindows&&window.__krDesktopWindows({"id":"app-cal-12","type":"focus"}))");
}

}  // namespace
}  // namespace korrin_desktop
