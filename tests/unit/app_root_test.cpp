/*
 * Tests how find_app_root picks the folder to serve, how log_app_root explains that pick, and
 * where shell_json_path puts shell.json for a given root. The app folder inside the resource
 * folder wins when it holds an index.html that resolves to a regular file. Otherwise a set
 * variable is returned unchanged. With the variable unset, that app folder is kept anyway. Without
 * a resource folder, the working folder takes its place, and WorkingFolder sets and restores it
 * around a test. Each table case builds its files in its own numbered folder under root_, so no
 * case sees another's files.
 */
#include "shell/app_root.hpp"

#include <gtest/gtest.h>

#include "captured_log.hpp"
#include "temp_folder.hpp"
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace korrin_desktop::shell {
namespace {

namespace fs = std::filesystem;

// Adds nothing of its own: the tests only need the temporary root_ folder that TempFolderTest
// provides.
class AppRootTest : public testing_support::TempFolderTest {};

// Runs with the working folder changed, restoring it afterwards so other tests are unaffected.
class WorkingFolder {
 public:
  // saved_ is filled before the body changes folder, so the destructor always has a path to go
  // back to.
  explicit WorkingFolder(const fs::path& folder) : saved_(fs::current_path()) {
    fs::current_path(folder);
  }
  // Copying is deleted so that no two objects restore the same saved folder.
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;
  ~WorkingFolder() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

TEST_F(AppRootTest, UsesThePackagedAppOnlyWhenItHasAnIndexFile) {
  struct Case {
    std::string label;
    // Gets the app folder path, which does not exist yet, and builds whatever the case needs
    // there.
    std::function<void(const fs::path& app)> prepare;
    // std::nullopt means the variable is unset, while "" means it is set but empty, and the two
    // are expected to give different results.
    std::optional<std::string> env;
    bool packaged;  // expected: resource/app, otherwise the variable's value
  };
  // The plain case: a real index.html file inside a freshly made app folder.
  const auto file = [](const fs::path& app) {
    fs::create_directories(app);
    std::ofstream(app / "index.html") << "<!doctype html>";
  };
  // Every case with the variable unset expects the packaged folder, even when that folder or its
  // index.html is missing. An empty value counts as set.
  const std::vector<Case> cases = {
      {"file, variable ignored", file, "/elsewhere", true},
      {"file, variable unset", file, std::nullopt, true},
      {"link to a file, variable ignored",
       [](const fs::path& app) {
         fs::create_directories(app);
         std::ofstream(app.parent_path() / "real.html") << "x";
         // A link that resolves to a regular file counts as an index file, so the packaged folder
         // is still chosen.
         fs::create_symlink(app.parent_path() / "real.html", app / "index.html");
       },
       "/elsewhere", true},
      {"folder of that name",
       [](const fs::path& app) { fs::create_directories(app / "index.html"); }, "/elsewhere",
       false},
      {"broken link",
       [](const fs::path& app) {
         fs::create_directories(app);
         // The link points at a name that is never created, so it dangles and the variable wins.
         fs::create_symlink(app / "gone.html", app / "index.html");
       },
       "/elsewhere", false},
      {"missing, variable set", [](const fs::path& app) { fs::create_directories(app); },
       "/elsewhere", false},
      {"no app folder, variable set", [](const fs::path&) {}, "relative/web", false},
      {"no app folder, variable empty", [](const fs::path&) {}, "", false},
      {"missing, variable unset", [](const fs::path& app) { fs::create_directories(app); },
       std::nullopt, true},
      {"no app folder, variable unset", [](const fs::path&) {}, std::nullopt, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Each case gets a fresh resource folder named by its index, for example root_/3 for the
    // "folder of that name" case.
    const auto resource = root_ / std::to_string(i);
    fs::create_directories(resource);
    c.prepare(resource / "app");
    // Every case with packaged false has a value in env, so *c.env is never read empty. The
    // "variable empty" case expects fs::path(""), an empty path.
    const auto expected = c.packaged ? resource / "app" : fs::path(*c.env);
    EXPECT_EQ(find_app_root(resource, c.env), expected) << c.label;
  }
}

TEST_F(AppRootTest, WithoutAResourceFolderLooksInTheWorkingFolder) {
  const WorkingFolder in(root_);
  EXPECT_EQ(find_app_root(std::nullopt, "/elsewhere"), fs::path("/elsewhere"));
  // With neither a resource folder nor a variable, the result is an empty path, which stands for
  // the working folder as a relative path.
  EXPECT_EQ(find_app_root(std::nullopt, std::nullopt), fs::path());
  std::ofstream(root_ / "index.html") << "x";
  // Once the working folder holds index.html it beats the variable, and it is still given as an
  // empty path rather than as root_.
  EXPECT_EQ(find_app_root(std::nullopt, "/elsewhere"), fs::path());
}

TEST_F(AppRootTest, TheLogNamesTheServedFolderAndWhy) {
  const WorkingFolder in(root_);
  // Read after the change of folder, so cwd is root_ as the filesystem reports it, which is the
  // form the log lines use.
  const auto cwd = fs::current_path();
  const auto empty = cwd / "empty";
  fs::create_directories(empty / "app");
  const auto packaged = cwd / "packaged";
  fs::create_directories(packaged / "app");
  std::ofstream(packaged / "app" / "index.html") << "x";
  // Builds the warning expected whenever the chosen folder has no index.html.
  const auto none = [](const fs::path& folder) {
    return "WARNING: no index.html in " + folder.string() + R"(, the folder served: the app's pages answer "Not found")";
  };
  struct Case {
    std::string label;
    std::optional<fs::path> resource;
    std::optional<std::string> env;
    std::vector<std::string> expected;
  };
  // A relative value such as "web" is logged resolved against the working folder, and an empty
  // value is logged as the working folder itself.
  const std::vector<Case> cases = {
      {"packaged app, variable set", packaged, "/elsewhere",
       {"DEBUG: serving the app from " + (packaged / "app").string() + " (the resource folder's app folder)",
        "DEBUG: KORRIN_DESKTOP_ROOT=/elsewhere is ignored: " + (packaged / "app").string() + " holds an index.html"}},
      {"relative variable", empty, "web",
       {"DEBUG: serving the app from " + (cwd / "web").string() + " (KORRIN_DESKTOP_ROOT, as " +
            (empty / "app").string() + " holds no index.html)",
        none(cwd / "web")}},
      {"empty variable", empty, "",
       {"DEBUG: serving the app from " + cwd.string() + " (KORRIN_DESKTOP_ROOT, as " + (empty / "app").string() +
            " holds no index.html)",
        none(cwd)}},
      {"variable unset", empty, std::nullopt,
       {"DEBUG: serving the app from " + (empty / "app").string() +
            " (the resource folder's app folder; KORRIN_DESKTOP_ROOT is not set)",
        none(empty / "app")}},
      {"no resource folder", std::nullopt, std::nullopt,
       {"DEBUG: serving the app from " + cwd.string() +
            " (the working folder, as the resource folder cannot be resolved; KORRIN_DESKTOP_ROOT is not set)",
        none(cwd)}},
  };
  for (const auto& c : cases) {
    // The capture lasts only for one iteration, so each case's lines start out empty.
    const testing_support::CapturedLog log;
    // log_app_root gets the same inputs plus find_app_root's answer, and its lines say both which
    // folder was chosen and why.
    log_app_root(c.resource, c.env, find_app_root(c.resource, c.env));
    EXPECT_EQ(log.lines(), c.expected) << c.label;
  }
}

// shell.json sits beside the root folder, in its parent, and a root that has no parent gives no
// path.
TEST(AppRootShellJson, LiesInTheParentOfTheAppRoot) {
  struct Case {
    std::string root;
    std::optional<fs::path> expected;
  };
  // Trailing separators and a final "." are dropped before the parent is taken, so "web/app/"
  // gives "web/shell.json". "demo" and ".." both give a bare "shell.json", and "/", "//", "/." and
  // "" give none.
  const std::vector<Case> cases = {
      {"/opt/dunmere/app", "/opt/dunmere/shell.json"},
      {"/opt/dunmere/app/", "/opt/dunmere/shell.json"},
      {"/opt/dunmere/app//", "/opt/dunmere/shell.json"},
      {"/opt/dunmere/app/.", "/opt/dunmere/shell.json"},
      {"/app", "/shell.json"},
      {"/app/", "/shell.json"},
      {"web/app", "web/shell.json"},
      {"demo", "shell.json"},
      {"demo/", "shell.json"},
      {".", "shell.json"},
      {"./demo", "./shell.json"},
      {"..", "shell.json"},
      {"/", std::nullopt},
      {"//", std::nullopt},
      {"/.", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_json_path(c.root), c.expected) << "root: \"" << c.root << "\"";
  }
}

TEST_F(AppRootTest, VariableRootsGiveTheirShellJson) {
  // The variable's value is used unchanged, so its shell.json follows the same rules.
  const auto relative = find_app_root(root_ / "none", "demo");
  // The variable's "demo" comes back unchanged, so its shell.json is the relative "shell.json".
  EXPECT_EQ(shell_json_path(relative), fs::path("shell.json"));
  // The roots "/" and "" have no parent folder, so there is no shell.json for them.
  EXPECT_EQ(shell_json_path(find_app_root(root_ / "none", "/")), std::nullopt);
  EXPECT_EQ(shell_json_path(find_app_root(root_ / "none", "")), std::nullopt);
}

}  // namespace
}  // namespace korrin_desktop::shell
