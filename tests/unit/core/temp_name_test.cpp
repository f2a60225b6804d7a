/*
 * Pins the naming of temporary files written beside a target file. temp_file_name builds a hidden
 * name from the file name, a process id, nanoseconds and an optional counter, always within 255
 * bytes. temp_file_writer gives back the process id only when the entry has exactly that form for
 * the given file. remove_stale_temp_files deletes, in one folder, the regular temporary files of
 * the listed names whose writer no longer runs, and returns how many it removed.
 */
#include "fs/temp_name.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "temp_folder.hpp"

namespace korrin_desktop::platform {
namespace {

namespace fs = std::filesystem;

TEST(TempName, TheNameCarriesFileNameProcessAndNanoseconds) {
  // A counter of 0 is left out of the name; any other counter follows the nanoseconds after its
  // own hyphen.
  EXPECT_EQ(temp_file_name("a.txt", 4242, 123456789, 0), ".a.txt.kr-4242-123456789.tmp");
  EXPECT_EQ(temp_file_name("a.txt", 4242, 0, 0), ".a.txt.kr-4242-0.tmp");
  EXPECT_EQ(temp_file_name("a.txt", 4242, 7, 3), ".a.txt.kr-4242-7-3.tmp");
  EXPECT_EQ(temp_file_name("grants.json", 9, 8, 0), ".grants.json.kr-9-8.tmp");
}

TEST(TempName, ANameOfAnyLengthTheSystemAllowsGetsATemporaryNameThatFits) {
  for (const std::size_t length : {1u, 100u, 205u, 206u, 207u, 240u, 255u}) {
    const std::string name(length, 'x');
    // Large numbers in every slot, including a ten-digit counter, must still fit within 255 bytes,
    // and the writer id must be readable back at each length.
    const std::string temp = temp_file_name(name, 4294967295u, 999999999, 1000000000);
    EXPECT_LE(temp.size(), 255u) << length;
    EXPECT_EQ(temp_file_writer(temp, name), 4294967295u) << length;
  }
  // A long name keeps a prefix cut at a character boundary, and names that share that prefix
  // still get names of their own.
  const std::string accented = std::string(187, 'a') + "\xC3\xA9" + std::string(50, 'b');
  const std::string temp = temp_file_name(accented, 1, 2, 0);
  // The kept prefix stops before the two-byte sequence rather than splitting it, and "~" marks
  // where the cut fell.
  EXPECT_EQ(temp.substr(0, 189), "." + std::string(187, 'a') + "~");
  const std::string sibling = std::string(187, 'a') + "\xC3\xA9" + std::string(50, 'c');
  // The sibling differs only beyond the cut, yet it gets a different temporary name, and the first
  // file's temporary name is not taken as its own.
  EXPECT_NE(temp_file_name(sibling, 1, 2, 0), temp);
  EXPECT_EQ(temp_file_writer(temp, sibling), std::nullopt);
}

TEST(TempName, OnlyTheExactFormCountsAsATemporaryNameOfTheFile) {
  struct Case {
    std::string entry;
    std::optional<std::uint64_t> writer;
  };
  // Only the first two cases have the exact form. The rest add trailing text, drop or empty a
  // number, put in a non-digit, use too many digits, leave out the leading dot, name another file,
  // or add an extra counter.
  const std::vector<Case> cases = {
      {".a.txt.kr-42-7.tmp", 42},
      {".a.txt.kr-42-999999999-3.tmp", 42},
      {".a.txt.kr-42-7.tmp.bak", std::nullopt},
      {".a.txt.kr-42.tmp", std::nullopt},
      {".a.txt.kr--7.tmp", std::nullopt},
      {".a.txt.kr-42-7-.tmp", std::nullopt},
      {".a.txt.kr-4x2-7.tmp", std::nullopt},
      {".a.txt.kr-42-1234567890.tmp", std::nullopt},  // more than nine digits of nanoseconds
      {".a.txt.kr-12345678901-7.tmp", std::nullopt},  // no process has such an id
      {"a.txt.kr-42-7.tmp", std::nullopt},
      {".b.txt.kr-42-7.tmp", std::nullopt},
      {".a.txt.kr-42-7-1-2.tmp", std::nullopt},
      {".a.txt.other.kr-42-7.tmp", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(temp_file_writer(c.entry, "a.txt"), c.writer) << c.entry;
}

class StaleTempFiles : public testing_support::TempFolderTest {
 protected:
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(root_)) out.push_back(entry.path().filename());
    std::ranges::sort(out);
    return out;
  }
};

TEST_F(StaleTempFiles, OnlyThoseOfWritersThatNoLongerRunAreRemoved) {
  // The child exits at once and is reaped, so its id names a writer that no longer runs.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  const auto gone = static_cast<std::uint64_t>(child);
  const std::string stale_grants = temp_file_name("grants.json", gone, 1, 0);
  const std::string stale_places = temp_file_name("places.json", gone, 2, 4);
  // Id 1 stands for a writer that is still running.
  const std::string running = temp_file_name("grants.json", 1, 3, 0);
  const std::string mine = temp_file_name("grants.json", static_cast<std::uint64_t>(::getpid()), 4, 0);
  const std::string not_listed = temp_file_name("notes.txt", gone, 5, 0);
  const std::string a_folder = temp_file_name("grants.json", gone, 6, 0);
  for (const std::string& name : {stale_grants, stale_places, running, mine, not_listed, std::string("grants.json")})
    write_file(root_ / name, "x");
  fs::create_directory(root_ / a_folder);

  // Only stale_grants and stale_places go. The other writers still run, notes.txt is not a listed
  // name, and the folder is not a regular file.
  EXPECT_EQ(remove_stale_temp_files(root_.string(), {"grants.json", "places.json"}), 2u);
  std::vector<std::string> expected{running, mine, not_listed, a_folder, "grants.json"};
  std::ranges::sort(expected);
  EXPECT_EQ(names(), expected);
  // A folder that does not exist counts as nothing removed.
  EXPECT_EQ(remove_stale_temp_files((root_ / "missing").string(), {"grants.json"}), 0u);
}

}  // namespace
}  // namespace korrin_desktop::platform
