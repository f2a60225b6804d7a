/*
 * Checks how command-line arguments become paths to open and how those paths reach the page.
 * launch_path resolves and filters one argument, launch_paths does so for an argument list,
 * open_files_script builds the page call, and kr_launch_files hands each window its paths once.
 */
#include "files/launch.hpp"

#include <gtest/gtest.h>

#include "temp_folder.hpp"

namespace korrin_desktop::files {
namespace {

class LaunchPathTest : public testing_support::TempFolderTest {};

// A relative argument is joined to the folder with one slash, while an absolute one ignores the
// folder. The result must exist, following symlinks, must not start with "-" and must normalise,
// yet it comes back as built. With no folder, a relative argument is refused.
TEST_F(LaunchPathTest, KeepsExistingPathsAsJoined) {
  write_file(root_ / "a.txt", "a");
  std::filesystem::create_directories(root_ / "dir");
  std::filesystem::create_symlink(root_ / "a.txt", root_ / "link");
  std::filesystem::create_symlink(root_ / "nowhere", root_ / "broken");
  const std::string cwd = root_.string();
  struct Case {
    std::string argument;
    std::string folder;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"a.txt", cwd, cwd + "/a.txt"},
      {"a.txt", cwd + "/", cwd + "/a.txt"},
      {"./a.txt", cwd, cwd + "/./a.txt"},  // kept as built, not normalised
      {cwd + "/a.txt", "/elsewhere", cwd + "/a.txt"},
      {cwd + "/dir", "", cwd + "/dir"},
      {"", cwd, cwd + "/"},
      {"link", cwd, cwd + "/link"},
      {"broken", cwd, std::nullopt},
      {"missing.txt", cwd, std::nullopt},
      {"--verbose", cwd, std::nullopt},
      {"-", cwd, std::nullopt},
      {"-a.txt", cwd, std::nullopt},
      {"tmp", "", std::nullopt},         // no working folder: never "/tmp"
      {"../" + root_.filename().string() + "/a.txt", cwd, std::nullopt},  // exists, but ".." does not normalise
  };
  for (const auto& c : cases) EXPECT_EQ(launch_path(c.argument, c.folder), c.expected) << c.argument << " in " << c.folder;
}

TEST_F(LaunchPathTest, LaunchPathsSkipTheProgramAndKeepOrder) {
  write_file(root_ / "a.txt", "a");
  std::filesystem::create_directories(root_ / "dir");
  const std::string cwd = root_.string();
  // The first argument is skipped as the program. Of the rest, "--verbose" and the missing path
  // drop out and both "a.txt" resolve, so repeats stay and order is kept.
  EXPECT_EQ(launch_paths({cwd + "/a.txt", "--verbose", "a.txt", cwd + "/missing", cwd + "/dir", "a.txt"}, cwd),
            (std::vector<std::string>{cwd + "/a.txt", cwd + "/dir", cwd + "/a.txt"}));
  EXPECT_TRUE(launch_paths({}, cwd).empty());
}

TEST(OpenFilesScript, CallsTheGlobalWithOneCompactArray) {
  EXPECT_EQ(open_files_script({"/a b/c.txt", "/d\"e"}),
            R"(window.__krDesktopOpen&&window.__krDesktopOpen(["/a b/c.txt","/d\"e"]))");
}

// The main window takes the queue once and marks the page ready. An app window takes what
// HandedPaths holds for its name, once. Any other window gets nothing.
TEST(KrLaunchFiles, MainTakesTheQueueOnceAppWindowsTheirOwnList) {
  Launch launch;
  launch.queued = {"/a", "/b"};
  HandedPaths handed;
  handed.set("app-sheets-1", {"/p/plan.krsheets"});
  EXPECT_EQ(kr_launch_files("main", handed, launch), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_TRUE(launch.page_ready);
  EXPECT_TRUE(kr_launch_files("main", handed, launch).empty());
  EXPECT_EQ(kr_launch_files("app-sheets-1", handed, launch), (std::vector<std::string>{"/p/plan.krsheets"}));
  EXPECT_TRUE(kr_launch_files("app-sheets-1", handed, launch).empty());
  EXPECT_TRUE(kr_launch_files("account", handed, launch).empty());
}

}  // namespace
}  // namespace korrin_desktop::files
