/*
 * Checks write_file_atomically inside a temporary folder: that contents are fully replaced, no
 * temporary file is left, missing folders are made, file modes come out right, failures read as
 * system error text, and clashing temporary names are skipped. Each test writes under the
 * fixture's root_ and then inspects the sorted folder listing, so a leftover temporary file shows
 * up as an extra name. A name-source callback lets tests choose the temporary names, and the
 * AtomicFileFor kinds are compared on mode, folder creation and error wording.
 */
#include "fs/atomic_file.hpp"

#include <gtest/gtest.h>

#include "temp_folder.hpp"
#include "wire/io_error.hpp"
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace korrin_desktop::platform {
namespace {

namespace fs = std::filesystem;

// Adds binary read and write helpers and a sorted folder listing to the TempFolderTest fixture.
class AtomicFileTest : public testing_support::TempFolderTest {
 protected:
  // Binary mode, so bytes such as NUL and CR come back unchanged for comparison.
  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static void write(const fs::path& file, std::string_view contents) {
    std::ofstream(file, std::ios::binary) << contents;
  }

  // The names in `folder`, sorted, to catch temporary files left behind.
  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder))
      out.push_back(entry.path().filename().string());
    // Sorted so the listing compares equal to a fixed vector whatever order the directory yields.
    std::sort(out.begin(), out.end());
    return out;
  }

};

TEST_F(AtomicFileTest, ReplacesExistingContentsAndLeavesNoTemporaryFile) {
  const auto target = root_ / "grants.json";
  // The old contents are longer than the new, so a write that did not replace the whole file would
  // leave a tail behind.
  write(target, "old contents that are longer than the new");
  ASSERT_TRUE(write_file_atomically(target, "{}").has_value());
  EXPECT_EQ(read(target), "{}");
  // Only the target's name remains, so no temporary file is left in the folder.
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"grants.json"});
}

TEST_F(AtomicFileTest, WritesEveryByteOfLargeAndBinaryContents) {
  std::string contents(3 * 1024 * 1024, '\0');
  // The pattern i * 31 % 251 includes NUL, and its period of 251 divides no power-of-two buffer
  // size, so a dropped or repeated chunk would change the result.
  for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>(i * 31 % 251);
  const auto target = root_ / "big.bin";
  ASSERT_TRUE(write_file_atomically(target, contents).has_value());
  EXPECT_EQ(read(target), contents);

  // Empty contents still replace the file, leaving it at size 0.
  ASSERT_TRUE(write_file_atomically(target, "").has_value());
  EXPECT_EQ(fs::file_size(target), 0u);
}

TEST_F(AtomicFileTest, CreatesMissingFolders) {
  const auto target = root_ / "a" / "b" / "c" / ".window-state.json";
  // Three missing folders are made on the way to the file, and the file's own folder holds nothing
  // else.
  ASSERT_TRUE(write_file_atomically(target, "[1]").has_value());
  EXPECT_EQ(read(target), "[1]");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{".window-state.json"});
}

TEST_F(AtomicFileTest, CreatesTheFileForItsOwnerOnly) {
  const auto target = root_ / "places.json";
  ASSERT_TRUE(write_file_atomically(target, "[]").has_value());
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // Only the owner's read and write bits are set, 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AtomicFileTest, ParentThatIsAFileFailsWithTheSystemError) {
  write(root_ / "plain", "x");
  // The parent path runs through a regular file, so making folders fails with ENOTDIR; the error
  // text is the system message with its number.
  const auto result = write_file_atomically(root_ / "plain" / "sub" / "updates.json", "{}");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Not a directory (os error 20)");
  // The file in the way is neither changed nor replaced, and nothing new appears.
  EXPECT_EQ(read(root_ / "plain"), "x");
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"plain"});
}

TEST_F(AtomicFileTest, FailedRenameLeavesTargetAsItWasAndRemovesTheTemporaryFile) {
  // A folder at the target name cannot be replaced by a file, so the rename fails after the
  // temporary file has been written.
  const auto target = root_ / "grants.json";
  fs::create_directory(target);
  write(target / "inside", "kept");
  const auto result = write_file_atomically(target, "{}");
  ASSERT_FALSE(result.has_value());
  // The rename onto a folder fails with EISDIR; the folder and its contents stay, and the
  // temporary file is gone from the listing.
  EXPECT_EQ(result.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(read(target / "inside"), "kept");
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"grants.json"});
}

TEST_F(AtomicFileTest, TargetWithoutFileNameIsRefused) {
  // A path ending in a separator has no file name and is refused as a directory.
  const auto result = write_file_atomically(root_ / "folder" / "", "{}");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Is a directory (os error 21)");
}

TEST_F(AtomicFileTest, PlantedFilesAtTemporaryNamesAreNeitherFollowedNorTouched) {
  const auto target = root_ / "grants.json";
  const auto elsewhere = root_ / "elsewhere";
  write(root_ / "victim", "victim");
  // Three temporary names are taken in advance: a symlink to a file, a dangling symlink, and a
  // regular file.
  fs::create_symlink(root_ / "victim", root_ / ".grants.json.aaaa.tmp");
  fs::create_symlink(elsewhere, root_ / ".grants.json.bbbb.tmp");  // dangling
  write(root_ / ".grants.json.cccc.tmp", "stale");

  const std::vector<std::string> suffixes = {"aaaa", "bbbb", "cccc", "dddd"};
  std::size_t next = 0;
  // The name source hands out aaaa, bbbb, cccc, then dddd; each taken name is skipped and the next
  // is asked for.
  const auto result = write_file_atomically(
      target, "{}", [&](std::string_view, int) { return ".grants.json." + suffixes.at(next++) + ".tmp"; });
  ASSERT_TRUE(result.has_value()) << result.error();
  // Four calls: one for each planted name and one that succeeded.
  EXPECT_EQ(next, 4u);
  EXPECT_EQ(read(target), "{}");
  // The link targets are untouched: victim keeps its text and elsewhere was not created, so
  // neither link was followed.
  EXPECT_EQ(read(root_ / "victim"), "victim");
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_TRUE(fs::is_symlink(root_ / ".grants.json.aaaa.tmp"));
  EXPECT_TRUE(fs::is_symlink(root_ / ".grants.json.bbbb.tmp"));
  EXPECT_EQ(read(root_ / ".grants.json.cccc.tmp"), "stale");
  // dddd was used and then renamed onto the target, so it no longer exists.
  EXPECT_FALSE(fs::exists(root_ / ".grants.json.dddd.tmp"));
}

TEST_F(AtomicFileTest, NameSourceThatKeepsClashingEndsInAnError) {
  const auto target = root_ / "grants.json";
  write(target, "old");
  write(root_ / ".grants.json.same.tmp", "stale");
  const auto result =
      write_file_atomically(target, "{}", [](std::string_view, int) { return std::string(".grants.json.same.tmp"); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "File exists (os error 17)");
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(read(root_ / ".grants.json.same.tmp"), "stale");
}

// The two kinds of file, side by side: how the new file is made and how a failure reads.
class AtomicFileKinds : public AtomicFileTest {
 protected:
  static mode_t mode_of(const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    // Masking with 07777 lets setuid, setgid and sticky bits show as well.
    return st.st_mode & 07777;
  }
};

TEST_F(AtomicFileKinds, TheShellsFilesAreItsOwnWhileThePersonsKeepTheirMode) {
  // umask 022 makes a new file's mode predictable, 0666 less 022 being 0644; the old mask is
  // restored at the end.
  const mode_t mask = ::umask(022);
  struct Case {
    AtomicFileFor owner;
    mode_t fresh;      // a file that did not exist
    mode_t replacing;  // a file that had 0640
  };
  // Shell state is 0600 whether new or replacing; a person's file is 0644 when new and keeps its
  // 0640 when replaced.
  const Case cases[] = {
      {AtomicFileFor::shell_state, 0600, 0600},
      {AtomicFileFor::persons_file, 0644, 0640},
  };
  for (const auto& c : cases) {
    // The enum's number goes into each name, so each kind gets its own files.
    const auto fresh = root_ / ("fresh" + std::to_string(static_cast<int>(c.owner)));
    ASSERT_TRUE(write_file_atomically(fresh, "new", c.owner).has_value());
    EXPECT_EQ(mode_of(fresh), c.fresh);

    const auto old = root_ / ("old" + std::to_string(static_cast<int>(c.owner)));
    write(old, "old");
    ASSERT_EQ(::chmod(old.c_str(), 0640), 0);
    ASSERT_TRUE(write_file_atomically(old, "new", c.owner).has_value());
    EXPECT_EQ(mode_of(old), c.replacing);
    EXPECT_EQ(read(old), "new");
  }
  ::umask(mask);
}

TEST_F(AtomicFileKinds, OnlyTheShellsFilesGetTheirFoldersMade) {
  const auto shell_file = root_ / "made" / "grants.json";
  // Shell state gets its missing folder made.
  ASSERT_TRUE(write_file_atomically(shell_file, "{}", AtomicFileFor::shell_state).has_value());
  EXPECT_EQ(read(shell_file), "{}");

  const auto persons_file = root_ / "gone" / "notes.txt";
  // A person's file in a missing folder fails with a not_found prefix on the system text, and the
  // folder is not made.
  EXPECT_EQ(write_file_atomically(persons_file, "x", AtomicFileFor::persons_file),
            std::unexpected(std::string("not_found: No such file or directory (os error 2)")));
  EXPECT_FALSE(fs::exists(root_ / "gone"));
}

TEST_F(AtomicFileKinds, FailuresReadInTheirOwnersWords) {
  fs::create_directory(root_ / "locked");
  // A 0500 folder has no write bit; the check below skips the test when writing there still works,
  // as for a privileged user.
  ASSERT_EQ(::chmod((root_ / "locked").c_str(), 0500), 0);
  if (::access((root_ / "locked").c_str(), W_OK) == 0) {
    (void)::chmod((root_ / "locked").c_str(), 0700);
    GTEST_SKIP() << "this user may write into any folder";
  }
  struct Case {
    AtomicFileFor owner;
    std::string error;
  };
  // The same EACCES reads bare for shell state and with a permission_denied prefix for a person's
  // file.
  const Case cases[] = {
      {AtomicFileFor::shell_state, "Permission denied (os error 13)"},
      {AtomicFileFor::persons_file, "permission_denied: Permission denied (os error 13)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(write_file_atomically(root_ / "locked" / "a.json", "{}", c.owner), std::unexpected(c.error));
  (void)::chmod((root_ / "locked").c_str(), 0700);
}

TEST_F(AtomicFileKinds, PathsThatNameNoFileAreRefusedBeforeTheFileSystem) {
  using namespace std::string_literals;
  struct Case {
    std::string path;
    AtomicFileFor owner;
    std::string error;
  };
  // Each of these is decided from the path alone: a trailing separator, the root, an empty path, a
  // last component of .., and a NUL inside the name for either kind.
  const Case cases[] = {
      {(root_ / "dir" / "").string(), AtomicFileFor::shell_state, "Is a directory (os error 21)"},
      {"/", AtomicFileFor::persons_file, "no folder"},
      {"", AtomicFileFor::persons_file, "no folder"},
      {(root_ / "x" / "..").string(), AtomicFileFor::persons_file, "no file name"},
      {(root_ / "a\0b"s).string(), AtomicFileFor::persons_file, std::string(kNulInPathText)},
      {(root_ / "a\0b"s).string(), AtomicFileFor::shell_state, std::string(kNulInPathText)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(write_file_atomically(c.path, "x", c.owner), std::unexpected(c.error)) << c.path;
  // The folder stays empty, so no case got far enough to create anything.
  EXPECT_TRUE(names_in(root_).empty());
}

}  // namespace
}  // namespace korrin_desktop::platform
