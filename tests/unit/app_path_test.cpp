#include "protocol/app_path.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace korrin_desktop::protocol {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// A web root with an outside folder next to it, so that symlinks can lead out of the root.
class AppPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "app_path_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    root_ = base_ / "root";
    const fs::path outside = base_ / "outside";

    write_file(root_ / "index.html", "root");
    write_file(root_ / "A.js", "A");
    write_file(root_ / "a" / "b.js", "b");
    write_file(root_ / "a+b.js", "plus");
    write_file(root_ / "\xC3\xA9.js", "e-acute");
    write_file(root_ / "..." / "x.js", "three dots");
    write_file(root_ / "sub" / "index.html", "sub");
    fs::create_directories(root_ / "empty");
    write_file(outside / "shared.js", "shared");
    write_file(outside / "assets" / "index.html", "assets");
    fs::create_symlink(outside / "shared.js", root_ / "linked.js");
    fs::create_symlink(outside / "assets", root_ / "shared");
    fs::create_symlink(root_ / "missing.js", root_ / "dangling.js");
    ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  }

  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  fs::path base_;
  fs::path root_;
};

struct PathCase {
  const char* request;
  const char* file;  // relative to the root
};

TEST_F(AppPathTest, ResolvesFilesAndFolderIndexes) {
  const PathCase cases[] = {
      {"/", "index.html"},
      {"", "index.html"},
      {"///", "index.html"},
      {"/index.html", "index.html"},
      {"/sub/", "sub/index.html"},
      {"/sub", "sub/index.html"},
      {"//a//b.js", "a/b.js"},
      {"a/./b.js", "a/b.js"},
      {"/a/b.js/.", "a/b.js"},
      {"%41.js", "A.js"},
      {"/a%2Fb.js", "a/b.js"},
      {"/a%2fb.js", "a/b.js"},
      {"/a+b.js", "a+b.js"},
      {"/%C3%A9.js", "\xC3\xA9.js"},
      {"/\xC3\xA9.js", "\xC3\xA9.js"},
      {"/.../x.js", ".../x.js"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_app_path(root_, c.request), std::optional(root_ / c.file)) << c.request;
  }
}

TEST_F(AppPathTest, FollowsSymlinksThatLeaveTheRoot) {
  EXPECT_EQ(resolve_app_path(root_, "/linked.js"), std::optional(root_ / "linked.js"));
  EXPECT_EQ(resolve_app_path(root_, "/shared"), std::optional(root_ / "shared" / "index.html"));
  EXPECT_EQ(resolve_app_path(root_, "/shared/"), std::optional(root_ / "shared" / "index.html"));
}

TEST_F(AppPathTest, RefusesDotSegmentsAndBadEncodings) {
  const char* cases[] = {
      "./a.js", "/.", "/./", "/./a/b.js", "/../x", "/a/../a/b.js", "/a/..", "/a/%2e%2e/b",
      "/%2E%2E/x", "/%2e/a/b.js",
      // Percent signs that do not start a full "%XX".
      "%zz", "/a%2", "/a%", "%", "/%g1.js", "/%1g.js",
      // Bytes that are not UTF-8: a cut sequence, an overlong "/", a surrogate, above U+10FFFF,
      // a lone continuation byte and a raw invalid byte.
      "/%C3", "/%C0%AF", "/%E0%80%AF", "/%ED%A0%80", "/%F4%90%80%80", "/%80.js", "/\xFF.js",
      // Characters that mean something else on other systems or to the C library.
      "%00", "/a%00.js", "%5C", "/a\\b.js", "/a:b", "/a%3Ab.js",
  };
  for (const char* request : cases) {
    EXPECT_EQ(resolve_app_path(root_, request), std::nullopt) << request;
  }
}

TEST_F(AppPathTest, RefusesWhatIsNoRegularFile) {
  const char* cases[] = {
      "/missing.js",   // does not exist
      "/empty",        // a folder without index.html
      "/empty/",
      "/dangling.js",  // a symlink to nothing
      "/pipe",         // a FIFO
      "/a/b.js/",      // a file used as a folder
  };
  for (const char* request : cases) {
    EXPECT_EQ(resolve_app_path(root_, request), std::nullopt) << request;
  }
}

TEST(AppPathRoot, RefusesEverythingUnderAMissingRoot) {
  EXPECT_EQ(resolve_app_path("/nonexistent-korrin-root", "/"), std::nullopt);
  EXPECT_EQ(resolve_app_path("/nonexistent-korrin-root", "/a.js"), std::nullopt);
}

}  // namespace
}  // namespace korrin_desktop::protocol
