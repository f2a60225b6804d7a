/*
 * Checks the grant lists that decide which paths the app may reach: path normalisation, matching a
 * path against granted files and folders, the order and size limits of both lists, and the JSON
 * store they are saved to. Most tests build a Grants with no store path and work on its lists in
 * memory. The GrantStoreFile tests give load_grants a data folder under a temporary root and read
 * back the file that each grant writes.
 */
#include "files/grants.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_folder.hpp"
#include "unknown_values.hpp"

namespace korrin_desktop::files {

// Lets googletest print a GrantList in failure messages. It is found by argument-dependent lookup,
// so it must stay in the namespace of GrantList. Each entry is quoted and followed by a comma, so
// {files=["/a",] dirs=[]} shows one file and no folders.
void PrintTo(const GrantList& lists, std::ostream* os) {
  *os << "{files=[";
  for (const auto& f : lists.files) *os << '"' << f << "\",";
  *os << "] dirs=[";
  for (const auto& d : lists.dirs) *os << '"' << d << "\",";
  *os << "]}";
}

namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

// Binary mode keeps the stored bytes unchanged, so the expected JSON texts compare byte for byte.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// numbered("/f", 3) gives "/f0", "/f1", "/f2". Granted in that order, the last path ends up at the
// front of a list.
std::vector<std::string> numbered(std::string_view prefix, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(std::string(prefix) + std::to_string(i));
  return out;
}

// A normalised path is absolute and keeps its text, except that trailing slashes and backslashes
// are stripped. "." segments and doubled slashes stay, and a backslash inside a name is not a
// separator. The root alone, any whole ".." segment and any bytes that are not valid UTF-8 give
// nothing.
TEST(GrantPaths, NormalizePathFollowsThePathRules) {
  struct Case {
    std::string path;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"a/b", std::nullopt},
      {"./a", std::nullopt},
      {"/", std::nullopt},
      {"//", std::nullopt},
      {"/\\", std::nullopt},
      {"/a/../b", std::nullopt},
      {"/..", std::nullopt},
      {"/a/..", std::nullopt},
      {"/a/..b", "/a/..b"},
      {"/a/./b", "/a/./b"},
      {"/a//b", "/a//b"},
      {"/a/.", "/a/."},
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b"},
      {"/a/b\\", "/a/b"},
      {"/a/b/\\/", "/a/b"},
      {"/a\\b", "/a\\b"},
      {"/caf\xC3\xA9", "/caf\xC3\xA9"},
      {"/\xF0\x9F\x98\x80/\xE2\x82\xAC", "/\xF0\x9F\x98\x80/\xE2\x82\xAC"},
      {"/\xEF\xBF\xBD", "/\xEF\xBF\xBD"},  // the replacement character itself is a name like any other
      // A path that is not valid UTF-8 normalises to nothing: as text it would name another file.
      {"/report-\xE9.txt", std::nullopt},     // Latin-1
      {"/bad\xFFname", std::nullopt},
      {"/x\xE2\x82/", std::nullopt},         // truncated
      {"/x\xE2\x82y", std::nullopt},
      {"/x\xED\xA0\x80", std::nullopt},     // a surrogate
      {"/x\xC0\xAF", std::nullopt},          // an overlong "/"
      {"/x\xE0\x80\xAF", std::nullopt},     // an overlong "/" in three bytes
      {"/x\xF4\x90\x80\x80", std::nullopt}, // above U+10FFFF
      {"/x\xF5\x80\x80\x80", std::nullopt},
      {"/x\x80", std::nullopt},              // a lone continuation byte
      {"/\xE9/a.txt", std::nullopt},          // in a folder's name
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_path(c.path), c.expected) << "path: " << c.path;
}

// A file entry matches only its own path, and "/a/./b" still reaches "/a/b". A folder entry
// matches itself and any text that continues with "/" after it, so "/db" and "/d\x" miss "/d".
// "/d/../a/b" is refused even though it starts under "/d".
TEST(GrantCheck, IsGrantedMatchesFilesExactlyAndFoldersAtSlashBoundaries) {
  Grants grants(std::nullopt, GrantList{.files = {"/a/b", "/f/x"}, .dirs = {"/d"}});
  struct Case {
    std::string path;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"/a/b", true},     {"/a/b/", true},     {"/a/b\\", true},  {"/a/./b", true},  {"/a/b/c", false},
      {"/a", false},      {"/f/x", true},      {"/d", true},      {"/d/", true},     {"/d/x", true},
      {"/d/x/y", true},   {"/d/./b", true},    {"/d//b", true},   {"/db", false},    {"/d\\x", false},
      {"/d/../a/b", false}, {"d/x", false},    {"", false},       {"/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_granted(grants, c.path), c.expected) << "path: " << c.path;
}

// On success the caller gets the normalised text to act on. A path that is not granted and one
// that does not normalise get the same kNotAllowed message.
TEST(GrantCheck, RequireGrantGivesTheNormalisedTextOrTheRefusal) {
  Grants grants(std::nullopt, GrantList{.files = {"/a/b"}, .dirs = {}});
  EXPECT_EQ(require_grant(grants, "/a/b/"), "/a/b");
  EXPECT_EQ(require_grant(grants, "/a/c"),
            std::unexpected("not_allowed: the app can reach only files you opened or saved, or folders you chose"s));
  EXPECT_EQ(require_grant(grants, "relative"), std::unexpected(std::string(kNotAllowed)));
}

// Regranting removes every copy of the normalised path, loaded duplicates included, and puts one
// copy at the front: {"/x","/y","/x"} plus "/x/" gives {"/x","/y"}, and then "/y" gives
// {"/y","/x"}.
TEST(GrantLists, GrantingAgainMovesTheEntryToTheFront) {
  Grants grants(std::nullopt, GrantList{.files = {"/x", "/y", "/x"}, .dirs = {}});
  grant_file(grants, "/x/");
  EXPECT_EQ(grants.lists.files, (std::vector<std::string>{"/x", "/y"}));
  grant_file(grants, "/y");
  EXPECT_EQ(grants.lists.files, (std::vector<std::string>{"/y", "/x"}));
}

// grant_file and grant_dir drop any path that normalize_path refuses, without an error.
TEST(GrantLists, InvalidPathsAreDroppedSilently) {
  Grants grants(std::nullopt);
  for (const char* path : {"", "rel", "/", "//", "/a/../b"}) {
    grant_file(grants, path);
    grant_dir(grants, path);
  }
  EXPECT_EQ(grants.lists, GrantList{});
}

// After "/f0".."/f1000" the list holds 1000 entries, newest first, and the oldest, "/f0", has
// fallen off the back.
TEST(GrantLists, TheThousandAndFirstFileGrantDropsTheOldest) {
  Grants grants(std::nullopt);
  for (const auto& path : numbered("/f", 1001)) grant_file(grants, path);
  ASSERT_EQ(grants.lists.files.size(), 1000u);
  EXPECT_EQ(grants.lists.files.front(), "/f1000");
  EXPECT_EQ(grants.lists.files.back(), "/f1");
  EXPECT_FALSE(is_granted(grants, "/f0"));
  EXPECT_TRUE(is_granted(grants, "/f1"));
}

TEST(GrantLists, TheHundredAndFirstFolderGrantDropsTheOldest) {
  Grants grants(std::nullopt);
  for (const auto& path : numbered("/d", 101)) grant_dir(grants, path);
  ASSERT_EQ(grants.lists.dirs.size(), 100u);
  EXPECT_EQ(grants.lists.dirs.front(), "/d100");
  EXPECT_EQ(grants.lists.dirs.back(), "/d1");
  // A dropped folder no longer covers the paths under it.
  EXPECT_FALSE(is_granted(grants, "/d0/x"));
  EXPECT_TRUE(is_granted(grants, "/d1/x"));
}

// Limits apply only when a grant of that kind is added, and trimming keeps the front of the list.
// A folder grant cuts the 300 loaded folders to 100 but leaves the 5000 files. The next file grant
// puts "/new" first and keeps the loaded "/f0".."/f998".
TEST(GrantLists, ALoadedLongListStandsUntilTheNextGrantOfItsKind) {
  Grants grants(std::nullopt, GrantList{.files = numbered("/f", 5000), .dirs = numbered("/d", 300)});
  EXPECT_TRUE(is_granted(grants, "/f4999"));
  grant_dir(grants, "/new-dir");
  EXPECT_EQ(grants.lists.files.size(), 5000u);
  EXPECT_EQ(grants.lists.dirs.size(), 100u);
  EXPECT_EQ(grants.lists.dirs.front(), "/new-dir");

  grant_file(grants, "/new");
  ASSERT_EQ(grants.lists.files.size(), 1000u);
  EXPECT_EQ(grants.lists.files.front(), "/new");
  EXPECT_EQ(grants.lists.files.back(), "/f998");
  EXPECT_FALSE(is_granted(grants, "/f4999"));
}

// grant_opened always grants the file. It also grants the file's folder when the name ends in
// ".krsheets", in any letter case shown, with something before that dot. The folder is the text
// before the last slash, kept as it is ("/p/./q"). "/p/.krsheets" has nothing before the dot, and
// "/plan.krsheets" would give the root, which does not normalise, so neither grants a folder.
TEST(GrantLists, OpeningASheetsFileAlsoGrantsItsFolder) {
  struct Case {
    std::string path;
    std::vector<std::string> dirs;
  };
  const std::vector<Case> cases = {
      {"/p/plan.KrSheets", {"/p"}},
      {"/p/plan.krsheets", {"/p"}},
      {"/p/./q/plan.krsheets", {"/p/./q"}},
      {"/p/a.b.krsheets", {"/p"}},
      {"/p/..krsheets", {"/p"}},
      {"/p/.krsheets", {}},
      {"/p/plan.krsheets.bak", {}},
      {"/p/plan.krsheet", {}},
      {"/p/plan.krsheetss", {}},
      {"/p/plan", {}},
      {"/plan.krsheets", {}},
  };
  for (const auto& c : cases) {
    Grants grants(std::nullopt);
    grant_opened(grants, c.path);
    EXPECT_EQ(grants.lists.files, std::vector<std::string>{*normalize_path(c.path)}) << "path: " << c.path;
    EXPECT_EQ(grants.lists.dirs, c.dirs) << "path: " << c.path;
  }
}

// grant_opened_all must leave the same lists as calling grant_opened for each path in order. The
// batch has 1320 distinct files and 120 sheets folders, more than either limit holds. Its last two
// entries regrant "/f/7" and "/s3/plan.krsheets", which is why that file and "/s3" end up at the
// front.
TEST(GrantLists, ABatchLeavesTheListsAsGrantsOneByOneWould) {
  // Repeats, sheets files, paths that do not normalise or are not UTF-8, and more of each kind
  // than the limits hold, over loaded lists longer than the limits.
  std::vector<std::string> batch;
  for (int i = 0; i < 1500; ++i) batch.push_back("/f/" + std::to_string(i % 1200));
  for (int i = 0; i < 150; ++i) batch.push_back("/s" + std::to_string(i % 120) + "/plan.krsheets");
  for (const char* odd : {"rel", "/", "/a/../b", "/latin-\xE9.txt", "/f/7", "/s3/plan.krsheets"}) batch.push_back(odd);
  const GrantList loaded{.files = numbered("/old/", 1200), .dirs = numbered("/olddir/", 150)};

  Grants one_by_one(std::nullopt, loaded);
  for (const auto& path : batch) grant_opened(one_by_one, path);
  Grants at_once(std::nullopt, loaded);
  grant_opened_all(at_once, batch);
  EXPECT_EQ(at_once.lists, one_by_one.lists);
  EXPECT_EQ(at_once.lists.files.size(), kMaxFileGrants);
  EXPECT_EQ(at_once.lists.dirs.size(), kMaxDirGrants);
  EXPECT_EQ(at_once.lists.files.front(), "/s3/plan.krsheets");
  EXPECT_EQ(at_once.lists.dirs.front(), "/s3");

  // No sheets file means no folder grant, so the 150 loaded folders, above the limit, are not
  // trimmed.
  Grants only_files(std::nullopt, loaded);
  grant_opened_all(only_files, std::vector<std::string>{"/x.txt"});
  EXPECT_EQ(only_files.lists.dirs, loaded.dirs) << "a batch without folders leaves that list as loaded";
}

// An object with "files" and "dirs" in either order, skipping other keys, or a two-element array
// of files then folders. Entries come back exactly as stored, neither normalised nor stripped of
// repeats, with JSON escapes decoded.
TEST(GrantStoreFormat, ParseGrantsAcceptsTheObjectAndArrayForms) {
  const GrantList both{.files = {"/a", "/b"}, .dirs = {"/d"}};
  struct Case {
    std::string label;
    std::string text;
    GrantList expected;
  };
  const std::vector<Case> cases = {
      {"object", R"({"files":["/a","/b"],"dirs":["/d"]})", both},
      {"keys reversed", R"({"dirs":["/d"],"files":["/a","/b"]})", both},
      {"extra key of any value", R"({"files":["/a","/b"],"x":{"files":1,"y":[null]},"dirs":["/d"]})", both},
      {"blanks around tokens", " \t\r\n{ \"files\" : [ \"/a\" , \"/b\" ] ,\n\"dirs\":[\"/d\"] }\r\n\t ", both},
      {"array form", R"([["/a","/b"],["/d"]])", both},
      {"empty lists", R"({"files":[],"dirs":[]})", GrantList{}},
      {"entries taken as they stand", R"({"files":["rel","/x/","/x/"],"dirs":[""]})",
       GrantList{.files = {"rel", "/x/", "/x/"}, .dirs = {""}}},
      {"escapes", R"({"files":["/a\"b\\c\u00e9\n"],"dirs":[]})", GrantList{.files = {"/a\"b\\c\xC3\xA9\n"}, .dirs = {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_grants(c.text), c.expected) << c.label;
}

// Each known key must appear exactly once and hold an array of strings. Nothing may follow the
// value, a leading byte-order mark is refused, the array form needs exactly two arrays, and
// strings must be valid UTF-8. Any breach gives nullopt rather than part of the lists.
TEST(GrantStoreFormat, ParseGrantsRefusesDamagedFiles) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"missing dirs", R"({"files":["/a"]})"},
      {"missing files", R"({"dirs":["/a"]})"},
      {"repeated files", R"({"files":["/a"],"files":["/b"],"dirs":[]})"},
      {"repeated dirs", R"({"files":[],"dirs":[],"dirs":[]})"},
      {"number for a string", R"({"files":[1],"dirs":[]})"},
      {"null for a list", R"({"files":null,"dirs":[]})"},
      {"string for a list", R"({"files":"/a","dirs":[]})"},
      {"text after the brace", R"({"files":[],"dirs":[]}x)"},
      {"second value", R"({"files":[],"dirs":[]}{})"},
      {"byte-order mark", "\xEF\xBB\xBF{\"files\":[],\"dirs\":[]}"},
      {"three arrays", R"([["/a"],["/d"],[]])"},
      {"one array", R"([["/a"]])"},
      {"array of strings", R"(["/a","/d"])"},
      {"not a record", R"("files")"},
      {"empty text", ""},
      {"invalid UTF-8 in a string", "{\"files\":[\"/\xFF\"],\"dirs\":[]}"},
  };
  for (const auto& [label, text] : cases) EXPECT_EQ(parse_grants(text), std::nullopt) << label;
}

namespace unknown_values = testing_support::unknown_values;

TEST(GrantStoreFormat, AnUnknownKeyIsSkippedWhateverWellFormedValueItHolds) {
  const GrantList both{.files = {"/a", "/b"}, .dirs = {"/d"}};
  for (const auto& value : unknown_values::skipped()) {
    // The unknown key sits once between the two lists and once before both.
    EXPECT_EQ(parse_grants(R"({"files":["/a","/b"],"x":)" + value.text + R"(,"dirs":["/d"]})"), both) << value.label;
    EXPECT_EQ(parse_grants(R"({"x":)" + value.text + R"(,"dirs":["/d"],"files":["/a","/b"]})"), both) << value.label;
  }
}

// Inside a list the rules are stricter than for an unknown key. A lone surrogate escape, 1e400 or
// a nested array among the entries voids the file. Under an unknown key the store test below
// accepts the same kinds of value.
TEST(GrantStoreFormat, AnUnknownKeyWhoseValueIsNotJsonOrAnEntryTheShellCannotReadVoidsTheFile) {
  for (const auto& value : unknown_values::malformed()) {
    EXPECT_EQ(parse_grants(R"({"files":["/a"],"x":)" + value.text + R"(,"dirs":[]})"), std::nullopt) << value.label;
  }
  for (std::string_view entry : {R"("\ud800")", R"("/a\udc00")", "1e400", "[\"/a\"]"}) {
    const std::string list = "[\"/ok\"," + std::string(entry) + "]";
    EXPECT_EQ(parse_grants(R"({"files":)" + list + R"(,"dirs":[]})"), std::nullopt) << entry;
    EXPECT_EQ(parse_grants(R"({"files":[],"dirs":)" + list + "}"), std::nullopt) << entry;
  }
  EXPECT_EQ(parse_grants(R"({"files":)" + unknown_values::nested_arrays(129) + R"(,"dirs":[]})"), std::nullopt);
}

TEST(GrantStoreFormat, FormatGrantsWritesCompactFilesThenDirs) {
  EXPECT_EQ(format_grants(GrantList{}), R"({"files":[],"dirs":[]})");
  const GrantList lists{.files = {"/a\"b", "/c\\d", "/e\nf\x01\x7F", "/caf\xC3\xA9/\xCE\xA3"}, .dirs = {"/d"}};
  const std::string text = format_grants(lists);
  EXPECT_EQ(text, "{\"files\":[\"/a\\\"b\",\"/c\\\\d\",\"/e\\nf\\u0001\x7F\",\"/caf\xC3\xA9/\xCE\xA3\"],\"dirs\":[\"/d\"]}");
  EXPECT_EQ(parse_grants(text), lists);
}

// A code word comes before the system message for a missing file or denied access, with EPERM
// counting as denied. Other errors get only the message and its number.
TEST(GrantErrors, IoErrorTextCarriesTheCodeWordAndTheSystemText) {
  EXPECT_EQ(io_error_text(ENOENT), "not_found: No such file or directory (os error 2)");
  EXPECT_EQ(io_error_text(EACCES), "permission_denied: Permission denied (os error 13)");
  EXPECT_EQ(io_error_text(EPERM), "permission_denied: Operation not permitted (os error 1)");
  EXPECT_EQ(io_error_text(EISDIR), "Is a directory (os error 21)");
  EXPECT_EQ(io_error_text(ENOTDIR), "Not a directory (os error 20)");
}

class GrantStoreFile : public testing_support::TempFolderTest {
 protected:
  fs::path store() const { return root_ / "data" / "grants.json"; }
};

TEST_F(GrantStoreFile, LoadReadsTheStoreOfTheDataFolder) {
  write_file(store(), R"({"files":["/a"],"dirs":["/d"]})");
  const auto grants = load_grants(root_ / "data");
  EXPECT_EQ(grants->store_path, store());
  EXPECT_EQ(grants->lists, (GrantList{.files = {"/a"}, .dirs = {"/d"}}));
}

// Neither a missing file nor a folder at the store's name is an error. The lists start empty, and
// the path is kept so the next grant can save there.
TEST_F(GrantStoreFile, AMissingOrUnreadableStoreGivesEmptyListsAndKeepsThePath) {
  const auto missing = load_grants(root_ / "data");
  EXPECT_EQ(missing->lists, GrantList{});
  EXPECT_EQ(missing->store_path, store());

  fs::create_directories(store());
  const auto folder = load_grants(root_ / "data");
  EXPECT_EQ(folder->lists, GrantList{});
  EXPECT_EQ(folder->store_path, store());
}

// Opening a FIFO for reading blocks until a writer appears, so the load runs on its own thread
// with a five-second limit.
TEST_F(GrantStoreFile, APipeAtTheStoreNameDoesNotStallTheLoad) {
  fs::create_directories(store().parent_path());
  ASSERT_EQ(::mkfifo(store().c_str(), 0600), 0);
  auto loaded = std::async(std::launch::async, [this] { return load_grants(root_ / "data"); });
  if (loaded.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
    // Give the stuck open its writer so that the test ends, then report the hang.
    const int writer = ::open(store().c_str(), O_WRONLY | O_NONBLOCK);
    (void)loaded.get();
    // The future from std::async would wait in its destructor anyway, so the load is collected
    // with get() first and the writer is closed only after it.
    if (writer >= 0) ::close(writer);
    FAIL() << "loading waited for a writer of the pipe";
  }
  EXPECT_EQ(loaded.get()->lists, GrantList{});
}

// A store that parse_grants refuses loads as empty lists, and the first grant rewrites the whole
// file with only the new entry.
TEST_F(GrantStoreFile, TheNextGrantReplacesADamagedStore) {
  const std::vector<std::string> damaged = {
      R"({"files":["/a"]})",
      R"({"files":["/a"],"files":["/b"],"dirs":[]})",
      R"({"files":[7],"dirs":[]})",
      R"({"files":["/a"],"dirs":[]} trailing)",
  };
  for (const auto& text : damaged) {
    write_file(store(), text);
    const auto grants = load_grants(root_ / "data");
    EXPECT_EQ(grants->lists, GrantList{}) << text;
    grant_file(*grants, "/new");
    EXPECT_EQ(read_text(store()), R"({"files":["/new"],"dirs":[]})") << text;
  }
}

// The loader skips these odd values under unknown keys, and the next save writes only "files" and
// "dirs", dropping the extra keys.
TEST_F(GrantStoreFile, AStoreWithAnOddUnknownKeyKeepsItsGrantsAndTheNextGrantKeepsThemToo) {
  write_file(store(),
             R"({"files":["/old/a.txt"],"note":"\ud800","big":1e400,"deep":)" + unknown_values::nested_arrays(100000) +
                 R"(,"dirs":["/old/dir"]})");
  auto grants = load_grants(root_ / "data");
  EXPECT_EQ(grants->lists, (GrantList{.files = {"/old/a.txt"}, .dirs = {"/old/dir"}}));
  grant_file(*grants, "/new/b.txt");
  EXPECT_EQ(read_text(store()), R"({"files":["/new/b.txt","/old/a.txt"],"dirs":["/old/dir"]})");
}

// The data folder is created by the first save, and each grant is written at once. Afterwards
// grants.json is the only entry in the folder, so no temporary file is left behind.
TEST_F(GrantStoreFile, GrantsAreSavedAtOnceAndReadBackAtTheNextStart) {
  const auto grants = load_grants(root_ / "data");  // the data folder does not exist yet
  grant_file(*grants, "/a/one.txt");
  grant_opened(*grants, "/p/plan.krsheets");
  EXPECT_EQ(read_text(store()), R"({"files":["/p/plan.krsheets","/a/one.txt"],"dirs":["/p"]})");
  EXPECT_EQ(load_grants(root_ / "data")->lists, grants->lists);

  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(store().parent_path())) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"grants.json"});
}

// A file named like the store's temporary files, not written by this process, must survive both
// the load and a 3000-file batch save.
TEST_F(GrantStoreFile, ABatchIsSavedOnceAndAStartRemovesNoFileItDidNotName) {
  const auto grants = load_grants(root_ / "data");
  fs::create_directories(root_ / "data");
  // A look-alike of the store's temporary files that the shell did not write stays.
  write_file(root_ / "data" / ".grants.json.backup", "mine");
  std::vector<std::string> batch;
  for (int i = 0; i < 3000; ++i) batch.push_back("/many/" + std::to_string(i) + ".txt");
  grant_opened_all(*grants, batch);
  const auto saved = load_grants(root_ / "data");
  EXPECT_EQ(saved->lists, grants->lists);
  EXPECT_EQ(saved->lists.files.front(), "/many/2999.txt");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(store().parent_path())) left.push_back(entry.path().filename());
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{".grants.json.backup", "grants.json"}));
}

// Without a data folder, store_path stays empty and grants still take effect, but nothing is
// written.
TEST_F(GrantStoreFile, WithoutADataFolderGrantsLastOnlyForTheRun) {
  const auto grants = load_grants(std::nullopt);
  EXPECT_EQ(grants->store_path, std::nullopt);
  grant_file(*grants, (root_ / "a.txt").string());
  EXPECT_TRUE(is_granted(*grants, (root_ / "a.txt").string()));
  EXPECT_TRUE(fs::is_empty(root_));
}

// Four threads each grant 50 distinct files and one folder, 200 files in all, which is under the
// file limit. The stored text must then parse to exactly the lists in memory.
TEST_F(GrantStoreFile, ConcurrentGrantsLeaveAStoreThatMatchesMemory) {
  const auto grants = load_grants(root_ / "data");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&grants, t] {
      for (const auto& path : numbered("/t" + std::to_string(t) + "/f", 50)) grant_file(*grants, path);
      grant_dir(*grants, "/t" + std::to_string(t));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(grants->lists.files.size(), 200u);
  EXPECT_EQ(parse_grants(read_text(store())), grants->lists);
}

}  // namespace
}  // namespace korrin_desktop::files
