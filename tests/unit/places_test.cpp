/*
 * Tests the storage and placement of app windows. parse_places reads a JSON object whose keys are
 * app ids and whose values are places, each written either as an object or as a five-element
 * array; any bad entry refuses the whole text. format_places writes the object form back in a way
 * that parse_places accepts, and load_places and remember_place tie both to a file, with Suite
 * holding the map in memory. place_from_physical turns physical pixels into logical ones, and
 * visible_place keeps a saved place only when it overlaps some monitor by at least 64 across and
 * 32 down.
 */
#include "windows/places.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "temp_folder.hpp"
#include "unknown_values.hpp"
#include "windows/suite.hpp"

namespace korrin_desktop {
namespace {

using testing_support::TempFolderTest;
using windows::Place;
using windows::PlaceMap;

// Reads the file as raw bytes, so a test can compare exact contents, including those of a file the
// code under test must leave untouched.
std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Object fields may come in any order and extra keys are ignored. The array form is positional (x,
// y, w, h, maximized), and spaces and newlines around tokens are accepted. The fourth case pins
// the limits: x and y span the i32 range, and w reaches the u32 maximum 4294967295.
TEST(ParsePlaces, ReadsTheObjectAndTheArrayForm) {
  struct Case {
    std::string_view text;
    PlaceMap places;
  };
  const Case cases[] = {
      {R"({"notes":{"x":10,"y":-20,"w":1200,"h":800,"maximized":false}})", {{"notes", {10, -20, 1200, 800, false}}}},
      {R"({"notes":{"maximized":true,"h":2,"w":1,"y":0,"x":-5,"extra":[1,{}]}})", {{"notes", {-5, 0, 1, 2, true}}}},
      {"{\"notes\" : [ 1 , 2 , 3 , 4 , true ] ,\n \"cal\":{\"x\":0,\"y\":0,\"w\":0,\"h\":0,\"maximized\":false}}\n",
       {{"notes", {1, 2, 3, 4, true}}, {"cal", {0, 0, 0, 0, false}}}},
      {R"({"a":{"x":-2147483648,"y":2147483647,"w":4294967295,"h":0,"maximized":false}})",
       {{"a", {-2147483648, 2147483647, 4294967295u, 0, false}}}},
      {"{}", {}},
  };
  for (const auto& c : cases) {
    const auto places = windows::parse_places(c.text);
    // ASSERT stops this case before the result is dereferenced when parsing failed.
    ASSERT_TRUE(places) << c.text;
    EXPECT_EQ(*places, c.places) << c.text;
  }
}

// Failure is all or nothing. In the case with an "ok" entry beside a null one, the valid "ok"
// entry is lost too, because parse_places gives no map at all.
TEST(ParsePlaces, AnyBadPlaceDropsTheWholeFile) {
  const std::string_view texts[] = {
      R"({"notes":{"x":1,"y":2,"w":3,"h":4}})",                                   // maximized missing
      R"({"notes":[1,2,3,4]})",                                                   // array too short
      R"({"notes":[1,2,3,4,true,5]})",                                            // array too long
      R"({"notes":{"x":2147483648,"y":0,"w":1,"h":1,"maximized":false}})",        // x above i32
      R"({"notes":{"x":-2147483649,"y":0,"w":1,"h":1,"maximized":false}})",       // x below i32
      R"({"notes":{"x":0,"y":0,"w":4294967296,"h":1,"maximized":false}})",        // w above u32
      R"({"notes":{"x":0,"y":0,"w":-1,"h":1,"maximized":false}})",                // w negative
      R"({"notes":{"x":1.5,"y":0,"w":1,"h":1,"maximized":false}})",               // not an integer
      R"({"notes":{"x":0,"y":0,"w":1,"h":1,"maximized":0}})",                     // not a bool
      R"({"notes":{"x":0,"x":1,"y":0,"w":1,"h":1,"maximized":false}})",           // repeated key
      R"({"ok":[0,0,1,1,false],"bad":null})",                                     // one bad entry
      R"([{"x":0,"y":0,"w":1,"h":1,"maximized":false}])",                         // not an object
      R"({"notes":[0,0,1,1,false]} x)",                                           // text after the value
      "{not json",
      "",
  };
  for (auto text : texts) EXPECT_FALSE(windows::parse_places(text)) << text;
}

namespace unknown_values = testing_support::unknown_values;

// The unknown key sits between x and y of the first entry, and a second entry in array form
// follows. The expected map then shows that skipping consumed exactly the unknown value and that
// parsing resumed at the next key.
TEST(ParsePlaces, AnUnknownKeyOfAPlaceIsSkippedWhateverWellFormedValueItHolds) {
  const PlaceMap expected{{"notes", {-5, 0, 1, 2, true}}, {"cal", {1, 2, 3, 4, false}}};
  for (const auto& value : unknown_values::skipped()) {
    const auto places = windows::parse_places(R"({"notes":{"x":-5,"extra":)" + value.text +
                                              R"(,"y":0,"w":1,"h":2,"maximized":true},"cal":[1,2,3,4,false]})");
    ASSERT_TRUE(places) << value.label;
    EXPECT_EQ(*places, expected) << value.label;
  }
}

// A malformed value under an unknown key refuses the whole text, even though a well-formed one
// there would be skipped.
TEST(ParsePlaces, AValueThatIsNotJsonOrThatTheShellCannotReadDropsTheWholeFile) {
  for (const auto& value : unknown_values::malformed()) {
    EXPECT_FALSE(windows::parse_places(R"({"notes":{"x":0,"y":0,"w":1,"h":1,"maximized":false,"extra":)" +
                                       value.text + "}}"))
        << value.label;
  }
  // Every top-level key is an app id, so every value there is a place to read.
  for (const auto& value : unknown_values::skipped()) {
    // A top-level value is never skipped: each skipped() value put where a place belongs must make
    // parsing fail.
    EXPECT_FALSE(windows::parse_places(R"({"cal":[1,2,3,4,false],"notes":)" + value.text + "}")) << value.label;
    // The same values are refused when they stand where maximized must hold a boolean.
    EXPECT_FALSE(windows::parse_places(R"({"notes":{"x":0,"y":0,"w":1,"h":1,"maximized":)" + value.text + "}}"))
        << value.label;
  }
  // A key string the shell cannot read refuses the file even though its place is valid.
  EXPECT_FALSE(windows::parse_places(R"({"\ud800":[1,2,3,4,false]})"));
}

// The map is written with "cal" before "notes", in key order rather than the order given here.
// Each place is written as a compact object with fields in the order x, y, w, h, maximized.
TEST(FormatPlaces, WritesCompactObjectsInFieldOrderAndReadsBack) {
  const PlaceMap places{{"notes", {-3, 40, 1200, 800, true}}, {"cal", {0, 0, 960, 600, false}}};
  const std::string text = windows::format_places(places);
  EXPECT_EQ(text, R"({"cal":{"x":0,"y":0,"w":960,"h":600,"maximized":false},)"
                  R"("notes":{"x":-3,"y":40,"w":1200,"h":800,"maximized":true}})");
  // Round trip: the formatted text parses back to the same map.
  EXPECT_EQ(windows::parse_places(text), places);
  EXPECT_EQ(windows::format_places({}), "{}");
}

class PlacesFileTest : public TempFolderTest {};

// load_places never fails outwardly. No path, a missing file and a file that does not parse all
// give an empty map.
TEST_F(PlacesFileTest, LoadGivesTheSavedPlacesOrNothing) {
  const auto file = root_ / "data" / "places.json";
  EXPECT_TRUE(windows::load_places(std::nullopt).empty());
  EXPECT_TRUE(windows::load_places(file).empty()) << "missing file";
  write_file(file, R"({"notes":[5,6,1000,700,false]})");
  EXPECT_EQ(windows::load_places(file), (PlaceMap{{"notes", {5, 6, 1000, 700, false}}}));
  write_file(file, R"({"notes":{"x":5,"y":6,"w":1000,"h":700}})");
  EXPECT_TRUE(windows::load_places(file).empty()) << "entry without maximized";
}

// Constructing a Suite from a file loads its places; place_of gives nullopt for an app with no
// entry.
TEST_F(PlacesFileTest, SuiteStartsWithTheLoadedPlacesAndLeavesADamagedFileAlone) {
  const auto file = root_ / "places.json";
  write_file(file, R"({"notes":{"x":1,"y":2,"w":3,"h":4,"maximized":true}})");
  windows::Suite loaded(root_, file, true);
  EXPECT_EQ(loaded.place_of("notes"), (Place{1, 2, 3, 4, true}));
  EXPECT_EQ(loaded.place_of("cal"), std::nullopt);

  // A damaged file leaves the suite with no places, and loading does not rewrite or delete the
  // file: its bytes stay "{damaged".
  write_file(file, "{damaged");
  windows::Suite damaged(root_, file, true);
  EXPECT_TRUE(damaged.places.empty());
  EXPECT_EQ(read_text(file), "{damaged");
}

// remember_place writes the whole map, not only the changed entry, and creates the missing folders
// deep/er on the way.
TEST_F(PlacesFileTest, RememberPlaceRewritesTheWholeFileCreatingItsFolders) {
  const auto file = root_ / "deep" / "er" / "places.json";
  windows::Suite suite(root_, file, true, PlaceMap{{"cal", {0, 0, 960, 600, false}}});
  windows::remember_place(suite, "notes", {7, -8, 1300, 850, false});
  EXPECT_EQ(read_text(file), R"({"cal":{"x":0,"y":0,"w":960,"h":600,"maximized":false},)"
                             R"("notes":{"x":7,"y":-8,"w":1300,"h":850,"maximized":false}})");
  // A second call for "notes" replaces its entry while "cal" stays.
  windows::remember_place(suite, "notes", {9, 9, 1000, 700, true});
  // The directory count below shows one entry, so no temporary file is left next to places.json.
  EXPECT_EQ(windows::load_places(file),
            (PlaceMap{{"cal", {0, 0, 960, 600, false}}, {"notes", {9, 9, 1000, 700, true}}}));
  // Only the file itself is left in the folder: the write went through a temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
}

// With no file path, the place lives only in the Suite, and root_ stays empty.
TEST_F(PlacesFileTest, RememberPlaceWithoutAFileKeepsThePlaceInMemory) {
  windows::Suite suite(root_, std::nullopt, true);
  windows::remember_place(suite, "notes", {1, 2, 3, 4, false});
  EXPECT_EQ(suite.place_of("notes"), (Place{1, 2, 3, 4, false}));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_), {}), 0);
}

// The write fails, but the place stays in memory, and the blocking file keeps its bytes.
TEST_F(PlacesFileTest, AWriteThatFailsStillKeepsThePlaceInMemory) {
  // The file's folder cannot be made: a regular file stands where it should be.
  write_file(root_ / "blocked", "not a folder");
  windows::Suite suite(root_, root_ / "blocked" / "places.json", true);
  windows::remember_place(suite, "notes", {1, 2, 3, 4, false});
  EXPECT_EQ(suite.place_of("notes"), (Place{1, 2, 3, 4, false}));
  EXPECT_EQ(read_text(root_ / "blocked"), "not a folder");
}

// Position and size are divided by the scale and truncated toward zero, so -3/2 = -1.5 gives -1,
// 1921/2 gives 960 and -1/1.5 gives 0. A scale of 0 or below counts as 1. Results beyond a field's
// range stay at its limit: 2147483647 / 0.5 would be 4294967294, yet x keeps 2147483647, while h 7
// / 0.5 becomes 14.
TEST(PlaceFromPhysical, DividesByTheScaleAndTruncatesTowardZero) {
  struct Case {
    platform::PhysicalPosition position;
    platform::PhysicalSize size;
    double scale;
    bool maximized;
    Place place;
  };
  const Case cases[] = {
      {{200, 100}, {2880, 1800}, 2.0, false, {100, 50, 1440, 900, false}},
      {{-3, 3}, {1921, 1081}, 2.0, true, {-1, 1, 960, 540, true}},
      {{-1, -1}, {1, 1}, 1.5, false, {0, 0, 0, 0, false}},
      {{10, 20}, {300, 400}, 1.0, false, {10, 20, 300, 400, false}},
      {{10, 20}, {300, 400}, 0.0, false, {10, 20, 300, 400, false}},  // unreadable scale counts as 1
      {{10, 20}, {300, 400}, -2.0, false, {10, 20, 300, 400, false}},
      {{2147483647, -2147483647 - 1}, {4294967295u, 7}, 0.5, false, {2147483647, -2147483647 - 1, 4294967295u, 14, false}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(windows::place_from_physical(c.position, c.size, c.scale, c.maximized), c.place)
        << c.position.x << "," << c.position.y << " scale " << c.scale;
}

// 600,400 and 2400x1600 at scale 2 become 300,200 and 1200x800. The 3840x2160 monitor at scale 2
// is 1920x1080 logical, so the place fits and comes back unchanged.
TEST(PlaceFromPhysical, APlaceSavedAtScaleTwoGoesBackUnchanged) {
  // The window builder takes logical pixels; the framework reports them doubled at scale 2.
  const Place saved = windows::place_from_physical({600, 400}, {2400, 1600}, 2.0, false);
  EXPECT_EQ(saved, (Place{300, 200, 1200, 800, false}));
  const platform::Monitor hidpi{{0, 0}, {3840, 2160}, 2.0};
  EXPECT_EQ(windows::visible_place(saved, {hidpi}), saved);
}

// One 1920x1080 monitor. At x 1856 the overlap across is 1920 - 1856 = 64, and at y 1048 the
// overlap down is 1080 - 1048 = 32. At the top left, -936 + 1000 = 64 and -668 + 700 = 32. One
// more pixel on either axis drops the place.
TEST(VisiblePlace, NeedsAnOverlapOf64AcrossAnd32Down) {
  const std::vector<platform::Monitor> monitor{{{0, 0}, {1920, 1080}, 1.0}};
  struct Case {
    Place place;
    bool visible;
  };
  const Case cases[] = {
      {{1856, 1048, 1000, 700, false}, true},    // exactly 64 × 32 at the bottom right
      {{1857, 1048, 1000, 700, false}, false},   // 63 across
      {{1856, 1049, 1000, 700, false}, false},   // 31 down
      {{-936, -668, 1000, 700, false}, true},    // exactly 64 × 32 at the top left
      {{-937, -668, 1000, 700, false}, false},
      {{-936, -669, 1000, 700, false}, false},
      {{100, 100, 63, 700, false}, false},       // a window narrower than 64 is never visible
      {{100, 100, 64, 32, true}, true},
      {{4000, 0, 1000, 700, false}, false},      // on a monitor that is gone
  };
  for (const auto& c : cases) {
    const auto kept = windows::visible_place(c.place, monitor);
    EXPECT_EQ(kept.has_value(), c.visible) << c.place.x << "," << c.place.y << " " << c.place.w << "x" << c.place.h;
    if (kept) {
      // visible_place only accepts or rejects a place; it never moves it onto the monitor.
      EXPECT_EQ(*kept, c.place) << "the place is kept as it is, not moved onto the monitor";
    }
  }
}

// The second monitor's physical origin 3840 and size 2560x1440 are divided by its scale 2. That
// gives 1920..3200 across and 0..720 down in logical pixels. At x 3136 the overlap is 3200 - 3136
// = 64, and at x 3137 only 63.
TEST(VisiblePlace, TriesEveryMonitorInTheirLogicalPixels) {
  // The second monitor reports 2560 × 1440 physical pixels at scale 2, right of the first.
  const std::vector<platform::Monitor> monitors{{{0, 0}, {1920, 1080}, 1.0}, {{3840, 0}, {2560, 1440}, 2.0}};
  EXPECT_TRUE(windows::visible_place(Place{1920 + 1216, 0, 1000, 700, false}, monitors));   // 64 across 1920..3200
  EXPECT_FALSE(windows::visible_place(Place{1920 + 1217, 0, 1000, 700, false}, monitors));
  // Physical 3840 would put the monitor at 3840 logical; the division puts it at 1920.
  EXPECT_TRUE(windows::visible_place(Place{2000, 600, 1000, 700, false}, monitors));
  EXPECT_FALSE(windows::visible_place(Place{2000, 689, 1000, 700, false}, monitors));  // 31 down of 720
}

// A missing place or an empty monitor list both give nullopt.
TEST(VisiblePlace, NoPlaceOrNoMonitorGivesNone) {
  const std::vector<platform::Monitor> monitor{{{0, 0}, {1920, 1080}, 1.0}};
  EXPECT_FALSE(windows::visible_place(std::nullopt, monitor));
  EXPECT_FALSE(windows::visible_place(Place{0, 0, 1000, 700, false}, {}));
}

TEST(VisiblePlace, EdgesBeyondThe32BitRangeAreComputedWithoutWrapping) {
  // In 32 bits the right edge 2147484000 of the first place would wrap below zero, and a window
  // that covers the monitor would be judged off-screen.
  const std::vector<platform::Monitor> far_right{{{2147483000, 0}, {640, 1080}, 1.0}};
  // The monitor spans 2147483000..2147483640. A place at 2147483576 overlaps it by 2147483640 -
  // 2147483576 = 64 however wide it is, and one pixel further gives 63.
  EXPECT_TRUE(windows::visible_place(Place{2147483000, 0, 1000, 700, false}, far_right));
  EXPECT_TRUE(windows::visible_place(Place{2147483576, 0, 4294967295u, 700, false}, far_right));  // 64 across
  EXPECT_FALSE(windows::visible_place(Place{2147483577, 0, 4294967295u, 700, false}, far_right));
  const std::vector<platform::Monitor> origin{{{0, 0}, {1920, 1080}, 1.0}};
  // A place starting at the i32 maximum lies wholly right of and below the origin monitor. A place
  // starting at the i32 minimum with u32-maximum size ends at 2147483647 and so covers the
  // monitor.
  EXPECT_FALSE(windows::visible_place(Place{2147483647, 2147483647, 4294967295u, 4294967295u, false}, origin));
  EXPECT_TRUE(windows::visible_place(Place{-2147483647 - 1, -2147483647 - 1, 4294967295u, 4294967295u, false}, origin));
}

}  // namespace
}  // namespace korrin_desktop
