// Reading a small file whole: what counts as unreadable, and the one failure text rule.

#include "fs/small_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace korrin_desktop::platform {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh directory made by mkdtemp under the system temp path, and the whole
// directory is removed afterwards.
class SmallFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "small_file_test.XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the created path once it returns.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& text) {
    // The temporary stream is flushed and closed at the end of this statement, before the path is
    // handed back for reading.
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }
  fs::path dir_;
};

TEST_F(SmallFileTest, ReadsTheWholeFileBytesAndAll) {
  // The explicit length 9 keeps the embedded NUL and the byte after it in the text.
  const std::string text("{\"a\":1}\0\xFF", 9);
  EXPECT_EQ(read_small_file(write("a.json", text)), text);
  EXPECT_EQ(read_small_file(write("empty.json", "")), "");
}

TEST_F(SmallFileTest, RefusesWhatIsNotASmallRegularFile) {
  const auto missing = read_small_file(dir_ / "missing.json");
  ASSERT_FALSE(missing);
  // Errors read as the path, a colon, then the reason; a missing file reports the OS error in this
  // exact form.
  EXPECT_EQ(missing.error(), (dir_ / "missing.json").string() + ": not_found: No such file or directory (os error 2)");

  fs::create_directory(dir_ / "folder.json");
  EXPECT_EQ(read_small_file(dir_ / "folder.json").error(), (dir_ / "folder.json").string() + ": not a regular file");

  // A pipe with no writer would block a plain read for ever.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.json").c_str(), 0600), 0);
  EXPECT_EQ(read_small_file(dir_ / "pipe.json").error(), (dir_ / "pipe.json").string() + ": not a regular file");

  const auto big = write("big.json", std::string(70000, 'x'));
  // The second argument is the size limit, and it is inclusive: 70000 bytes fail at a limit of
  // 65536 but pass at exactly 70000.
  EXPECT_EQ(read_small_file(big, 65536).error(), big.string() + ": larger than 65536 bytes");
  EXPECT_EQ(read_small_file(big, 70000)->size(), 70000u);
}

}  // namespace
}  // namespace korrin_desktop::platform
