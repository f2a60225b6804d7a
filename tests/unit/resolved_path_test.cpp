#include "files/resolved_path.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "files/grants.hpp"
#include "temp_folder.hpp"

namespace korrin_desktop::files {
namespace {

namespace fs = std::filesystem;

// A tree with links of every kind that matters:
//   home/Documents -> ../data/docs          (a grant made through a link)
//   data/docs/x.txt, data/docs/sub/
//   proj/inner.txt, proj/sub/deep.txt
//   proj/out -> ../outside                  (a folder link leading out)
//   proj/secret-link -> ../outside/secret.txt
//   proj/in -> sub                          (a link that stays inside)
//   proj/abs-in -> ROOT/proj/sub/deep.txt
//   proj/dangling -> ../outside/new.txt     (names a file that does not exist yet)
//   proj/loop -> loop
//   outside/secret.txt
class ResolvedPathTest : public testing_support::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    // The temporary folder itself may lie behind a link; every expectation is below its real place.
    root_ = fs::canonical(root_);
    write_file(root_ / "data" / "docs" / "x.txt", "x");
    fs::create_directories(root_ / "data" / "docs" / "sub");
    fs::create_directories(root_ / "home");
    fs::create_directory_symlink("../data/docs", root_ / "home" / "Documents");
    write_file(root_ / "proj" / "inner.txt", "inner");
    write_file(root_ / "proj" / "sub" / "deep.txt", "deep");
    write_file(root_ / "outside" / "secret.txt", "secret");
    fs::create_directory_symlink("../outside", root_ / "proj" / "out");
    fs::create_symlink("../outside/secret.txt", root_ / "proj" / "secret-link");
    fs::create_directory_symlink("sub", root_ / "proj" / "in");
    fs::create_symlink(root_ / "proj" / "sub" / "deep.txt", root_ / "proj" / "abs-in");
    fs::create_symlink("../outside/new.txt", root_ / "proj" / "dangling");
    fs::create_symlink("loop", root_ / "proj" / "loop");
  }

  std::string at(std::string_view rest) const { return root_.string() + "/" + std::string(rest); }
};

TEST_F(ResolvedPathTest, EveryLinkAmongTheExistingComponentsIsResolved) {
  struct Case {
    std::string path;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {at("proj/inner.txt"), at("proj/inner.txt")},
      {at("proj/./sub//deep.txt"), at("proj/sub/deep.txt")},
      {at("home/Documents/x.txt"), at("data/docs/x.txt")},
      {at("home/Documents"), at("data/docs")},
      {at("proj/out/secret.txt"), at("outside/secret.txt")},
      {at("proj/out/planted.txt"), at("outside/planted.txt")},
      {at("proj/secret-link"), at("outside/secret.txt")},
      {at("proj/in/deep.txt"), at("proj/sub/deep.txt")},
      {at("proj/abs-in"), at("proj/sub/deep.txt")},
      {at("proj/dangling"), at("outside/new.txt")},
      {at("proj/missing/more/names"), at("proj/missing/more/names")},
      {at("proj/inner.txt/below"), at("proj/inner.txt/below")},
      {at("proj/loop"), std::nullopt},
      {at("proj/loop/x"), std::nullopt},
      {"relative/path", std::nullopt},
      {"/", "/"},
      {std::string("/a\0b", 4), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_links(c.path), c.expected) << c.path;
}

TEST(LiesWithin, FilesMatchExactlyAndFoldersAtASlash) {
  struct Case {
    std::string location, grant;
    bool folder, expected;
  };
  const std::vector<Case> cases = {
      {"/a/b", "/a/b", false, true}, {"/a/b/c", "/a/b", false, false}, {"/a/b/c", "/a/b", true, true},
      {"/a/bc", "/a/b", true, false}, {"/a", "/a/b", true, false},      {"/a/b", "/", true, false},
      {"/a/b", "", true, false},      {"/a/b", "/a/b", true, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lies_within(c.location, c.grant, c.folder), c.expected) << c.location << " in " << c.grant;
}

TEST_F(ResolvedPathTest, AGrantCoversWhereItsPathsLeadNotWhatTheirTextsSay) {
  Grants grants(std::nullopt);
  grant_dir(grants, at("proj"));
  grant_dir(grants, at("home/Documents"));
  grant_file(grants, at("home/file-link"));  // does not exist yet: made below
  struct Case {
    std::string path;
    std::optional<std::string> acts_on;  // none: refused
  };
  const std::vector<Case> cases = {
      {at("proj/inner.txt"), at("proj/inner.txt")},
      {at("proj/in/deep.txt"), at("proj/sub/deep.txt")},
      {at("proj/abs-in"), at("proj/sub/deep.txt")},
      {at("proj/new.txt"), at("proj/new.txt")},
      {at("proj/out"), std::nullopt},
      {at("proj/out/secret.txt"), std::nullopt},
      {at("proj/out/planted.txt"), std::nullopt},
      {at("proj/secret-link"), std::nullopt},
      {at("proj/dangling"), std::nullopt},
      {at("proj/loop"), std::nullopt},
      {at("home/Documents/x.txt"), at("data/docs/x.txt")},
      {at("data/docs/sub"), at("data/docs/sub")},  // the same place as a granted one, by its own name
      {at("data"), std::nullopt},
      {at("outside/secret.txt"), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto result = require_grant(grants, c.path);
    if (c.acts_on) {
      EXPECT_EQ(result, *c.acts_on) << c.path;
    } else {
      EXPECT_EQ(result, std::unexpected(std::string(kNotAllowed))) << c.path;
    }
  }
  // A link made, or pointed elsewhere, after the grant is judged as it is now.
  fs::create_symlink(root_ / "proj" / "inner.txt", root_ / "home" / "file-link");
  EXPECT_EQ(require_grant(grants, at("home/file-link")), at("proj/inner.txt"));
  fs::remove(root_ / "proj" / "in");
  fs::create_directory_symlink("../outside", root_ / "proj" / "in");
  EXPECT_FALSE(is_granted(grants, at("proj/in/secret.txt")));
  fs::remove(root_ / "home" / "Documents");
  fs::create_directory_symlink("../outside", root_ / "home" / "Documents");
  EXPECT_FALSE(is_granted(grants, at("data/docs/x.txt"))) << "where ~/Documents led before is no longer granted";
  // A refusal looks at the grants afresh at most once a second; let that second pass.
  grants.resolved_at -= std::chrono::seconds(2);
  EXPECT_EQ(require_grant(grants, at("home/Documents/secret.txt")), at("outside/secret.txt"))
      << "the grant names ~/Documents, wherever it leads now";
}

}  // namespace
}  // namespace korrin_desktop::files
