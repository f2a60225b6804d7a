/*
 * Tests an updater's installation laid out as a prefix whose bin/dunmere link leads through
 * lib/dunmere/current to one folder under releases. Each test starts from the layout SetUp builds,
 * finds the installation from the program's resolved path, fills a staging folder's tree with a
 * release, and installs it under a version. started() reads what the launcher would run and serve
 * at that moment, so it tells which release current names. install_failing_at makes one named step
 * fail through the install callback, and the tests then check what that failure leaves behind.
 */
#include "updater/installation.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>

#include "temp_folder.hpp"

namespace korrin_desktop::platform {
namespace {

namespace fs = std::filesystem;
using testing_support::TempFolderTest;

// PREFIX/bin/dunmere -> ../lib/dunmere/current/bin/dunmere, current -> releases/0.4.0.
class InstallationTest : public TempFolderTest {
 protected:
  // Both links are relative, so they resolve inside the temporary root wherever it lies.
  void SetUp() override {
    TempFolderTest::SetUp();
    prefix_ = root_ / "prefix";
    lib_ = prefix_ / "lib/dunmere";
    make_release(lib_ / "releases/0.4.0", "old");
    fs::create_directory_symlink("releases/0.4.0", lib_ / "current");
    fs::create_directories(prefix_ / "bin");
    fs::create_symlink("../lib/dunmere/current/bin/dunmere", prefix_ / "bin/dunmere");
  }

  void make_release(const fs::path& folder, std::string_view marker) {
    // A release made with marker "new" makes started() return "#!/bin/sh\necho new\nnew" once
    // current names it.
    write_file(folder / "bin/dunmere", "#!/bin/sh\necho " + std::string(marker) + "\n");
    // Mode 0755 makes the program executable; the refusal test drops it to 0644 to check that a
    // non-executable program is refused.
    fs::permissions(folder / "bin/dunmere", static_cast<fs::perms>(0755));
    write_file(folder / "lib/dunmere/app/index.html", marker);
  }

  Installation installation() {
    // canonical follows both links, so of_program is given lib/dunmere/releases/0.4.0/bin/dunmere
    // right after SetUp. EXPECT_TRUE is used because ASSERT cannot appear in a function that
    // returns a value.
    auto found = Installation::of_program(fs::canonical(prefix_ / "bin/dunmere"), "dunmere");
    EXPECT_TRUE(found) << found.error();
    return *found;
  }

  // What a start through the launcher would run and serve.
  std::string started() const {
    // Reading through both links means the result follows whatever current names at the moment it
    // is called.
    return read_file(prefix_ / "bin/dunmere") + read_file(prefix_ / "lib/dunmere/current/lib/dunmere/app/index.html");
  }

  // Stages a new release and installs it as 0.5.0 with the step `failing` made to fail.
  std::expected<void, std::string> install_failing_at(InstallStep failing) {
    auto here = installation();
    auto staging = here.new_staging();
    EXPECT_TRUE(staging);
    // Returning here keeps make_release from running on a staging that was never made.
    if (!staging) return std::unexpected(staging.error());
    make_release(staging->tree_path(), "new");
    // Each InstallStep is passed to the callback; only the step equal to `failing` gets "disk
    // gone", which becomes install's error.
    return here.install(std::move(*staging), "0.5.0", [&](InstallStep s) -> std::expected<void, std::string> {
      if (s == failing) return std::unexpected("disk gone");
      return {};
    });
  }

  std::vector<std::string> names_in(const fs::path& folder) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    // Sorted, so comparisons with the expected lists do not depend on directory order.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path prefix_;
  fs::path lib_;
};

TEST_F(InstallationTest, FindsTheInstallationOfTheRunningRelease) {
  auto here = installation();
  // root is the resolved lib folder, and running is the release that current names.
  EXPECT_EQ(here.root(), fs::canonical(lib_));
  EXPECT_EQ(here.running(), "0.4.0");
}

TEST_F(InstallationTest, RefusesProgramsOutsideAnUpdatableLayout) {
  write_file(root_ / "build/dunmere", "x");
  make_release(lib_ / "releases/0.3.0", "older");
  fs::create_directories(root_ / "plain/releases/1.0.0/bin");
  write_file(root_ / "plain/releases/1.0.0/bin/dunmere", "x");
  write_file(root_ / "plain/current", "not a link");
  // Each path fails for the reason noted beside it, yet all five give the same error message.
  const std::array<fs::path, 5> programs = {
      root_ / "build/dunmere",                     // a build tree
      fs::path("releases/0.4.0/bin/dunmere"),      // not absolute
      lib_ / "releases/0.4.0/bin/other",           // another program's name
      lib_ / "releases/0.3.0/bin/dunmere",         // a release that `current` does not name
      root_ / "plain/releases/1.0.0/bin/dunmere",  // `current` is no link
  };
  for (const auto& exe : programs) {
    auto found = Installation::of_program(exe, "dunmere");
    ASSERT_FALSE(found) << exe;
    EXPECT_EQ(found.error(), "this installation cannot update itself");
  }
}

TEST_F(InstallationTest, SwitchesTheWholeInstallationAndKeepsTheRunningRelease) {
  make_release(lib_ / "releases/0.3.0", "older");
  auto here = installation();
  auto staging = here.new_staging();
  ASSERT_TRUE(staging) << staging.error();
  make_release(staging->tree_path(), "new");
  const fs::path staged = staging->path();
  ASSERT_TRUE(here.install(std::move(*staging), "0.5.0"));
  EXPECT_EQ(fs::read_symlink(lib_ / "current"), "releases/0.5.0");
  EXPECT_EQ(started(), "#!/bin/sh\necho new\nnew");
  // 0.3.0 is pruned while 0.4.0 stays, because 0.4.0 is the running release; afterwards releases
  // holds only 0.4.0 and 0.5.0.
  EXPECT_EQ(names_in(lib_ / "releases"), (std::vector<std::string>{"0.4.0", "0.5.0"}));
  EXPECT_EQ(read_file(lib_ / "releases/0.4.0/lib/dunmere/app/index.html"), "old");
  EXPECT_EQ(names_in(lib_), (std::vector<std::string>{"current", "releases"}));
  // The staging folder is consumed by the install.
  EXPECT_FALSE(fs::exists(staged));
}

TEST_F(InstallationTest, AFailureAtAnyStepBeforeTheSwitchLeavesTheOldInstallation) {
  const std::array<InstallStep, 5> steps = {InstallStep::check_tree, InstallStep::flush_tree,
                                            InstallStep::place_release, InstallStep::make_link,
                                            InstallStep::switch_link};
  // After each failed attempt lib holds only current and releases again, so every iteration starts
  // from the same layout.
  for (const InstallStep failing : steps) {
    const auto done = install_failing_at(failing);
    ASSERT_FALSE(done) << static_cast<int>(failing);
    EXPECT_EQ(done.error(), "disk gone");
    EXPECT_EQ(fs::read_symlink(lib_ / "current"), "releases/0.4.0") << static_cast<int>(failing);
    EXPECT_EQ(started(), "#!/bin/sh\necho old\nold") << static_cast<int>(failing);
    EXPECT_EQ(names_in(lib_ / "releases"), std::vector<std::string>{"0.4.0"}) << static_cast<int>(failing);
    EXPECT_EQ(names_in(lib_), (std::vector<std::string>{"current", "releases"})) << static_cast<int>(failing);
  }
}

TEST_F(InstallationTest, NeverReplacesTheReleaseThatIsAlreadyCurrent) {
  auto here = installation();
  auto first = here.new_staging();
  ASSERT_TRUE(first);
  make_release(first->tree_path(), "new");
  ASSERT_TRUE(here.install(std::move(*first), "0.5.0"));
  // The same installation object asked again before a restart: the installed release stays whole.
  auto again = here.new_staging();
  ASSERT_TRUE(again);
  make_release(again->tree_path(), "other");
  // The object still runs 0.4.0, so the refusal comes from 0.5.0 already being current rather than
  // from it being the one running.
  auto done = here.install(std::move(*again), "0.5.0");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "release 0.5.0 is already installed");
  EXPECT_EQ(started(), "#!/bin/sh\necho new\nnew");
}

TEST_F(InstallationTest, AFailureAfterTheSwitchStillCountsAsInstalled) {
  for (const InstallStep failing : {InstallStep::flush_switch, InstallStep::prune}) {
    // current is reset to 0.4.0 before each attempt. A releases/0.5.0 that the previous iteration
    // leaves behind is then not current, like the half-placed release in the killed-attempt test.
    fs::remove(lib_ / "current");
    fs::create_directory_symlink("releases/0.4.0", lib_ / "current");
    EXPECT_TRUE(install_failing_at(failing)) << static_cast<int>(failing);
    EXPECT_EQ(started(), "#!/bin/sh\necho new\nnew");
  }
}

// A kill leaves staging folders, a placed but never switched release, and a new link that was
// never renamed; the old release still starts, and the next attempt clears them away.
TEST_F(InstallationTest, TheNextAttemptClearsWhatAKilledOneLeft) {
  write_file(lib_ / ".staging-dead01/package.tar", "partial");
  fs::create_directories(lib_ / ".staging-dead01/tree/bin");
  make_release(lib_ / "releases/0.5.0", "half");
  // A new link, made but never renamed over current.
  fs::create_directory_symlink("releases/0.5.0", lib_ / ".current-dead02");
  EXPECT_EQ(started(), "#!/bin/sh\necho old\nold");

  auto here = installation();
  auto staging = here.new_staging();
  ASSERT_TRUE(staging);
  // new_staging first swept the dead staging folder and the stray link, leaving three entries.
  EXPECT_EQ(names_in(lib_).size(), 3u);  // current, releases and the new staging folder only
  make_release(staging->tree_path(), "new");
  ASSERT_TRUE(here.install(std::move(*staging), "0.5.0"));
  EXPECT_EQ(started(), "#!/bin/sh\necho new\nnew");
  EXPECT_EQ(names_in(lib_), (std::vector<std::string>{"current", "releases"}));
}

// A start sweeps what killed installations left, but never a folder that a running installation
// holds, nor anything of a name it does not make.
TEST_F(InstallationTest, AStartRemovesOnlyStagingFoldersThatNoInstallationHolds) {
  auto here = installation();
  // This staging is held by a live installation, so the sweep must leave it and its package alone.
  auto running = here.new_staging();
  ASSERT_TRUE(running) << running.error();
  write_file(running->package_path(), "being downloaded");
  write_file(lib_ / ".staging-dead01/package.tar", "partial");
  fs::create_directories(lib_ / ".staging-dead01/tree/bin");
  write_file(lib_ / ".staging-Dead02/tree/lib/x", "unpacked");
  write_file(lib_ / ".staging-toolongname/keep", "not ours");
  write_file(lib_ / ".staging-short", "a file, not ours");
  write_file(root_ / "elsewhere/keep", "outside");
  fs::create_directory_symlink(root_ / "elsewhere", lib_ / ".staging-link01");
  write_file(lib_ / "staging-x12345/keep", "no dot");

  // Only .staging-dead01 and .staging-Dead02 go. The long name, the plain file, the symlink and
  // the name without a dot are all kept, as is the held folder.
  EXPECT_EQ(installation().remove_abandoned_staging(), 2u);
  std::vector<std::string> kept{".staging-link01", ".staging-short", ".staging-toolongname",
                                running->path().filename().string(), "current", "releases", "staging-x12345"};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names_in(lib_), kept);
  EXPECT_EQ(read_file(running->package_path()), "being downloaded");
  // The link's target is untouched, so removal does not follow a .staging- symlink.
  EXPECT_EQ(read_file(root_ / "elsewhere/keep"), "outside");

}

// A process killed while it installs never removes its staging folder, but its lock goes with it.
TEST_F(InstallationTest, AStagingFolderOfAKilledInstallationIsRemovedByTheNextStart) {
  // Forking gives the staging folder a holder in another process whose lock ends when that process
  // exits.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto staging = installation().new_staging();
    if (!staging) ::_exit(1);
    write_file(staging->package_path(), "partial");
    ::_exit(0);  // as a kill would: no destructor runs
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // _exit ran no destructor, so the child's folder survives it.
  ASSERT_EQ(names_in(lib_).size(), 3u);  // current, releases and the child's staging folder
  // With the child gone its lock is released, so the folder counts as abandoned.
  EXPECT_EQ(installation().remove_abandoned_staging(), 1u);
  EXPECT_EQ(names_in(lib_), (std::vector<std::string>{"current", "releases"}));
}

TEST_F(InstallationTest, RefusesATreeWithoutItsProgramOrABadVersion) {
  auto here = installation();
  struct Case {
    std::string_view version;
    bool with_program;
    bool executable;
    std::string_view error;
  };
  // Versions that would climb out of releases are refused, and so is 0.4.0 because it is running.
  const std::array<Case, 5> cases = {{
      {"0.5.0", false, false, "the package holds no program at bin/dunmere"},
      {"0.5.0", true, false, "the package's program bin/dunmere is not executable"},
      {"../../evil", true, true, "the update's version \"../../evil\" cannot name a folder"},
      {"..", true, true, "the update's version \"..\" cannot name a folder"},
      {"0.4.0", true, true, "release 0.4.0 is the one running"},
  }};
  for (const auto& c : cases) {
    auto staging = here.new_staging();
    ASSERT_TRUE(staging);
    if (c.with_program)
      make_release(staging->tree_path(), "new");
    else
      write_file(staging->tree_path() / "lib/x", "x");
    if (c.with_program && !c.executable)
      fs::permissions(staging->tree_path() / "bin/dunmere", static_cast<fs::perms>(0644));
    auto done = here.install(std::move(*staging), c.version);
    ASSERT_FALSE(done) << c.error;
    EXPECT_EQ(done.error(), c.error);
    EXPECT_EQ(started(), "#!/bin/sh\necho old\nold");
  }
  // Every refused install still removed its staging folder.
  EXPECT_EQ(names_in(lib_), (std::vector<std::string>{"current", "releases"}));
}

}  // namespace
}  // namespace korrin_desktop::platform
