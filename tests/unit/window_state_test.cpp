/*
 * Tests the window-state file format and the main-window start rule. The writer turns a
 * label-to-state map into fixed-layout JSON, and the reader turns that text back into a map,
 * keeping only entries whose label passes the predicate and whose members are all present with the
 * right type and range. kSaved is both the writer's expected output and the reader's input, so it
 * ties the two together. A separate check, window_state_has_main, decides whether the main window
 * starts unmaximized, and it is far looser than the reader.
 */
#include "desktop/window_state.hpp"

#include <gtest/gtest.h>

#include "shell/shell_manifest.hpp"
#include "program/main_window.hpp"

namespace korrin_desktop {
namespace {

using platform::WindowState;

// The writer must produce exactly this text: two-space indentation, members in this order and no
// line break after the closing brace, so changing any of these breaks the first test.
constexpr std::string_view kSaved =
    "{\n"
    "  \"main\": {\n"
    "    \"width\": 1440,\n"
    "    \"height\": 900,\n"
    "    \"x\": -20,\n"
    "    \"y\": 35,\n"
    "    \"prev_x\": 10,\n"
    "    \"prev_y\": 12,\n"
    "    \"maximized\": false,\n"
    "    \"visible\": true,\n"
    "    \"decorated\": true,\n"
    "    \"fullscreen\": false\n"
    "  }\n"
    "}";

TEST(WindowStateFile, WritesMembersInOrderIndentedWithoutTrailingLineBreak) {
  // WindowState fields are positional and follow kSaved's member order: width, height, x, y,
  // prev_x and prev_y, then maximized, visible, decorated and fullscreen.
  const platform::WindowStates states{{"main", WindowState{1440, 900, -20, 35, 10, 12, false, true, true, false}}};
  EXPECT_EQ(platform::format_window_states(states), kSaved);
  // An empty map formats to a bare "{}" with no line breaks.
  EXPECT_EQ(platform::format_window_states({}), "{}");
}

TEST(WindowStateFile, ReadsBackWhatItWrote) {
  const auto states = platform::parse_window_states(kSaved, shell::is_main_label);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states.at("main"), (WindowState{1440, 900, -20, 35, 10, 12, false, true, true, false}));
}

constexpr const char* kWhole =
    R"({"main": {"width": 1, "height": 1, "x": 0, "y": 0, "prev_x": 0, "prev_y": 0, "maximized": false,
        "visible": true, "decorated": true, "fullscreen": false}})";
// sizeof counts the implicit terminator, so sizeof minus one keeps the embedded NUL and the text
// after it, which building from a const char* would cut off.
constexpr char kWholeThenNul[] =
    "{\"main\": {\"width\": 1, \"height\": 1, \"x\": 0, \"y\": 0, \"prev_x\": 0, \"prev_y\": 0, \"maximized\": false,"
    " \"visible\": true, \"decorated\": true, \"fullscreen\": false}}\0{\"more\": 1}";

TEST(WindowStateFile, KeepsOnlyWholeEntriesOfTrackedLabels) {
  struct Case {
    std::string text;
    bool has_main;
  };
  // One bad member drops the whole entry rather than defaulting it; for example, x = 2147483648 is
  // one past the i32 maximum, so main is rejected. Trailing whitespace is accepted, but trailing
  // text or a NUL is not.
  const Case cases[] = {
      {"", false},
      {"{not json", false},
      {"[]", false},
      {R"({"Main": {}})", false},
      {R"({"main": null})", false},
      {R"({"main": {"width": 1}})", false},                           // members missing
      {R"({"main": {"width": -1, "height": 1, "x": 0, "y": 0, "prev_x": 0, "prev_y": 0, "maximized": false,
          "visible": true, "decorated": true, "fullscreen": false}})", false},  // u32 out of range
      {R"({"main": {"width": 1, "height": 1, "x": 2147483648, "y": 0, "prev_x": 0, "prev_y": 0, "maximized": false,
          "visible": true, "decorated": true, "fullscreen": false}})", false},  // i32 out of range
      {R"({"main": {"width": 1, "height": 1, "x": 0, "y": 0, "prev_x": 0, "prev_y": 0, "maximized": 0,
          "visible": true, "decorated": true, "fullscreen": false}})", false},  // wrong type
      {kWhole, true},
      {std::string(kWholeThenNul, sizeof kWholeThenNul - 1), false},  // a NUL and text after the value
      {std::string(kWhole) + " trailing", false},
      {std::string(kWhole) + " \t\r\n", true},
  };
  for (const auto& c : cases) {
    const auto states = platform::parse_window_states(c.text, shell::is_main_label);
    EXPECT_EQ(states.contains("main"), c.has_main) << c.text;
  }
  const auto other = platform::parse_window_states(
      R"({"app-x-1": {"width": 1, "height": 1, "x": 0, "y": 0, "prev_x": 0, "prev_y": 0, "maximized": false,
          "visible": true, "decorated": true, "fullscreen": false}})",
      shell::is_main_label);
  EXPECT_TRUE(other.empty()) << "only the main window is tracked";
}

TEST(MainLabel, IsExactlyMain) {
  EXPECT_TRUE(shell::is_main_label("main"));
  for (std::string_view label : {"Main", "MAIN", "main ", " main", "main2", "mai", "", "app-x-1", "account"})
    EXPECT_FALSE(shell::is_main_label(label)) << label;
}

TEST(MainWindowMaximized, OnlyAnObjectWithAMainMemberKeepsItUnmaximized) {
  struct Case {
    std::string_view text;
    bool has_main;
  };
  // An entry counts here whenever the top level is an object with an exact "main" key, whatever
  // its value. A leading UTF-8 byte-order mark or an embedded NUL makes the result false; the
  // lengths 18 and 13 are the 12-character object plus the NUL, with or without " text".
  const Case cases[] = {
      {R"({"main": {}})", true},
      {R"({"main": null})", true},
      {" \n{\"main\": 1}\t\n", true},
      {R"({"other": 1, "main": []})", true},
      {"", false},
      {"{not json", false},
      {"[]", false},
      {R"(["main"])", false},
      {R"({"Main": {}})", false},
      {R"({"main ": {}})", false},
      {R"({"main": {}} trailing)", false},
      {"\xEF\xBB\xBF{\"main\": {}}", false},
      {std::string_view("{\"main\": {}}\0 text", 18), false},
      {std::string_view("{\"main\": {}}\0", 13), false},
  };
  for (const auto& c : cases) EXPECT_EQ(program::window_state_has_main(c.text), c.has_main) << c.text;
}

TEST(MainWindowMaximized, MaximizedWithoutConfigFolderOrFile) {
  // With no config folder (nullopt) or a missing state file, the main window defaults to
  // maximized.
  EXPECT_TRUE(program::main_window_maximized(std::nullopt));
  EXPECT_TRUE(program::main_window_maximized(std::filesystem::path("/nonexistent/korrin-test")));
}

}  // namespace
}  // namespace korrin_desktop
