// The update component against a real HTTPS server on loopback (tests/unit/feed_server.py, with a
// certificate authority of the test run that the client trusts through SSL_CERT_FILE), packages
// signed by the minisign command, and an installation laid out in a temporary folder.

#include "updater/updater.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "updater/update_feed.hpp"
#include "tar_builder.hpp"
#include "temp_folder.hpp"

extern char** environ;

namespace korrin_desktop::platform {
namespace {

namespace fs = std::filesystem;
using testing_support::TarBuilder;
using testing_support::TempFolderTest;

// Quotes text as a JSON string, escaping only the quote, the backslash, newline and tab; a
// two-line minisign signature thus becomes one JSON string with a \n escape.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\')
      out += '\\', out += c;
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else
      out += c;
  }
  return out + "\"";
}

// The feed server, its served folder and the two key pairs are static and shared by the whole
// suite, while each test gets a fresh installation under its own temporary root.
class UpdaterTest : public TempFolderTest {
 protected:
  // Returning early when minisign or openssl is missing leaves port_ at 0, which SetUp turns into
  // a skip for every test.
  static void SetUpTestSuite() {
    if (std::system("command -v minisign >/dev/null 2>&1 && command -v openssl >/dev/null 2>&1") != 0) return;
    std::string pattern = (fs::temp_directory_path() / "korrin_feed.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    served_ = pattern;
    // in feeds the server's stdin and out carries its output; both are O_CLOEXEC, and dup2 gives
    // the child copies onto fds 0 and 1 without that flag, so the child keeps only those.
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string script = std::string(KORRIN_FIXTURES) + "/../unit/feed_server.py";
    const std::string folder = served_.string();
    char* argv[] = {const_cast<char*>("python3"), const_cast<char*>(script.c_str()), const_cast<char*>(folder.c_str()),
                    nullptr};
    ASSERT_EQ(::posix_spawnp(&server_, "python3", &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The write end stays open for the whole suite; TearDownTestSuite closes it before it waits on
    // the child.
    server_stdin_ = in[1];
    // The server's first line must hold the port and then the path of the CA certificate,
    // separated by white space; if the server dies first, the read hits end of file, the line
    // stays empty and port_ stays 0.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    std::istringstream words(line);
    std::string ca;
    words >> port_ >> ca;
    ASSERT_GT(port_, 0) << "the feed server did not start";
    ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
    // Makes two password-less key pairs (-W) in the served folder: "key" is the pair the client
    // trusts, and "other" signs packages that must be refused.
    for (const char* name : {"key", "other"}) {
      const std::string command =
          "cd '" + folder + "' && minisign -G -W -p " + name + ".pub -s " + name + ".sec >/dev/null 2>&1";
      ASSERT_EQ(std::system(command.c_str()), 0);
    }
  }

  // Each step is guarded, so teardown also runs cleanly after a setup that returned early.
  static void TearDownTestSuite() {
    if (server_stdin_ >= 0) ::close(server_stdin_);
    if (server_ > 0) ::waitpid(server_, nullptr, 0);
    std::error_code ec;
    if (!served_.empty()) fs::remove_all(served_, ec);
    ::unsetenv("SSL_CERT_FILE");
  }

  // Builds the layout the updater sees: prefix/bin/dunmere links through lib/dunmere/current,
  // itself a relative link to releases/0.4.0, down to a program whose content is "old". Removing
  // requests.log makes each test see only its own requests.
  void SetUp() override {
    TempFolderTest::SetUp();
    if (port_ == 0) GTEST_SKIP() << "minisign or openssl is not installed";
    prefix_ = root_ / "prefix";
    lib_ = prefix_ / "lib/dunmere";
    write_file(lib_ / "releases/0.4.0/bin/dunmere", "old");
    fs::permissions(lib_ / "releases/0.4.0/bin/dunmere", static_cast<fs::perms>(0755));
    fs::create_directory_symlink("releases/0.4.0", lib_ / "current");
    fs::create_directories(prefix_ / "bin");
    fs::create_symlink("../lib/dunmere/current/bin/dunmere", prefix_ / "bin/dunmere");
    fs::remove(served_ / "requests.log");
  }

  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Serves `archive` as NAME and answers the signature that minisign made of `signed_bytes`.
  // The label that the publishing script signs for the 0.5.0 release of this machine.
  static std::string label(std::string_view version = "0.5.0") {
    // Gives minisign options that set the trusted comment to "dunmere VERSION linux-" plus this
    // host's arch.
    return "-t 'dunmere " + std::string(version) + " linux-" + host_placeholders("").arch + "'";
  }

  // Signs a file named NAME in the served folder with KEY.sec and returns the text of the
  // signature. When signed_bytes is given, those bytes are what gets signed and archive then
  // replaces them on disk, so the served package differs from what its signature covers.
  std::string publish(const std::string& name, const std::string& archive, const std::string& options = label(),
                      const std::string& key = "key", std::optional<std::string> signed_bytes = std::nullopt) {
    write_file(served_ / name, signed_bytes.value_or(archive));
    const std::string command = "cd '" + served_.string() + "' && rm -f sig && minisign -S -s " + key + ".sec -m " +
                                name + " -x sig " + options + " >/dev/null 2>&1";
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(std::system(command.c_str()), 0);
    write_file(served_ / name, archive);
    return read_file(served_ / "sig");
  }

  // Writes a feed with one version and a single package entry, keyed by "linux-" plus this host's
  // arch.
  void feed(const std::string& name, std::string_view version, std::string_view package_url,
            std::string_view signature) {
    const std::string machine = "linux-" + host_placeholders("").arch;
    write_file(served_ / name, "{\"version\":\"" + std::string(version) + "\",\"packages\":{\"" + machine +
                                   "\":{\"url\":" + json_string(package_url) +
                                   ",\"signature\":" + json_string(signature) + "}}}");
  }

  // Builds a client that runs as version 0.4.0 and trusts key.pub. By default exe is the canonical
  // path of prefix/bin/dunmere, i.e. the file inside releases/0.4.0 once both links are followed.
  UpdaterClient client(const std::string& endpoint, UpdateLimits limits = {},
                       std::optional<fs::path> exe = std::nullopt) {
    Updater component;
    auto setup = component.builder();
    setup.current_version("0.4.0")
        .pubkey(read_file(served_ / "key.pub"))
        .install_target({.program = "dunmere", .exe = exe ? *exe : fs::canonical(prefix_ / "bin/dunmere")})
        .limits(limits);
    EXPECT_TRUE(setup.endpoints({Url::parse(endpoint).value()}));
    return std::move(setup).build().value();
  }

  // The version file can be made to disagree with the offered version, for the cases where the
  // labels match but the release inside does not.
  static std::string new_release(std::string_view version_file = "0.5.0\n") {
    return TarBuilder()
        .file("bin/dunmere", "new", 0755)
        .file("lib/dunmere/app/index.html", "<p>new")
        .file("lib/dunmere/version", version_file)
        .finish();
  }

  // Reads through the bin link, so it shows which release current points to.
  std::string started() const { return read_file(prefix_ / "bin/dunmere"); }

  // Besides the program and the link, this checks that lib/dunmere holds only current and releases
  // and that no 0.5.0 release exists, so a refused update left no staging folder or partial
  // release behind.
  void expect_old_installation_untouched(std::string_view what) const {
    EXPECT_EQ(started(), "old") << what;
    EXPECT_EQ(fs::read_symlink(lib_ / "current"), "releases/0.4.0") << what;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(lib_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"current", "releases"})) << what;
    EXPECT_FALSE(fs::exists(lib_ / "releases/0.5.0")) << what;
  }

  static inline fs::path served_;
  static inline pid_t server_ = 0;
  static inline int server_stdin_ = -1;
  static inline int port_ = 0;
  fs::path prefix_;
  fs::path lib_;
};

TEST_F(UpdaterTest, FillsTheAddressOffersANewerVersionAndInstallsIt) {
  const auto values = host_placeholders("0.4.0");
  const std::string signature = publish("dunmere-0.5.0.tar", new_release());
  feed("linux/" + values.arch + "/0.4.0/tar.json", "0.5.0", url("/dunmere-0.5.0.tar"), signature);
  // Parsed as a URL, the braces of the path arrive percent-encoded.
  auto updater = client(url("/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}.json"));
  auto offered = updater.check();
  ASSERT_TRUE(offered) << offered.error();
  ASSERT_TRUE(offered->has_value());
  EXPECT_EQ((*offered)->version(), "0.5.0");
  EXPECT_EQ((*offered)->current_version(), "0.4.0");
  // The log proves that exactly one request was made and that all four placeholders were filled in
  // its path.
  EXPECT_EQ(read_file(served_ / "requests.log"), "/linux/" + values.arch + "/0.4.0/tar.json\n");

  auto done = (*offered)->download_and_install();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(started(), "new");
  EXPECT_EQ(read_file(lib_ / "current/lib/dunmere/app/index.html"), "<p>new");
}

// The package address passes through two redirects before the file, while a feed that redirects to
// http makes check itself fail.
TEST_F(UpdaterTest, FollowsRedirectsThatStayOnHttps) {
  feed("feed.json", "0.5.0", url("/redirect/redirect/pkg.tar"), publish("pkg.tar", new_release()));
  auto offered = client(url("/redirect/feed.json")).check();
  ASSERT_TRUE(offered && offered->has_value()) << (offered ? "nothing offered" : offered.error());
  auto done = (*offered)->download_and_install();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(started(), "new");

  auto to_http = client(url("/to-http/feed.json")).check();
  ASSERT_FALSE(to_http);
  EXPECT_EQ(to_http.error(), "the update feed redirects to an address that is not https");
}

TEST_F(UpdaterTest, OffersNothingThatIsNotNewer) {
  // Equal, older, a pre-release of the current version and a build-metadata variant of it all
  // count as not newer; the signature "unused" is never read because nothing is offered.
  for (std::string_view version : {"0.4.0", "0.3.9", "0.4.0-rc.1", "0.4.0+build.9"}) {
    feed("feed.json", version, url("/p.tar"), "unused");
    auto offered = client(url("/feed.json")).check();
    ASSERT_TRUE(offered) << version << ": " << offered.error();
    EXPECT_FALSE(offered->has_value()) << version;
  }
  // An answer of 204 counts as no update, not as an error.
  auto no_content = client(url("/status/204")).check();
  ASSERT_TRUE(no_content) << no_content.error();
  EXPECT_FALSE(no_content->has_value());
}

TEST_F(UpdaterTest, ReportsFeedsThatCannotBeReadOrFetched) {
  write_file(served_ / "page.html", "<html></html>");
  // 2000 blanks plus "{}" make 2002 bytes, over the limit of 1000 that the loop sets.
  write_file(served_ / "big.json", std::string(2000, ' ') + "{}");
  feed("plain.json", "0.5.0", "http://127.0.0.1/p.tar", "s");
  struct Case {
    std::string path;
    std::string_view error;
  };
  const std::array<Case, 4> cases = {{
      {"/status/404", "the update feed answered HTTP 404"},
      {"/page.html", "the update feed is not JSON"},
      {"/big.json", "the update feed is larger than 1000 bytes"},
      {"/plain.json", "the update feed's package address is not an https URL"},
  }};
  for (const auto& c : cases) {
    auto offered = client(url(c.path), {.feed_bytes = 1000}).check();
    ASSERT_FALSE(offered) << c.path;
    EXPECT_EQ(offered.error(), c.error);
  }
  // Nothing listens on port 1 of loopback, so the message is only checked for being non-empty.
  auto unreachable = client("https://127.0.0.1:1/feed.json").check();
  ASSERT_FALSE(unreachable);
  EXPECT_FALSE(unreachable.error().empty());
}

TEST_F(UpdaterTest, RefusesBadPackagesAndLeavesTheOldInstallation) {
  struct Case {
    std::string_view what;
    std::string package_path;  // served path of the package
    std::string signature;
    UpdateLimits limits;
    std::string error;
  };
  // One good signature serves every case that varies something other than the signature.
  const std::string good = publish("good.tar", new_release());
  std::string bad_comment = good;
  // The 18 characters skipped are the newline plus "trusted comment: ", so the first character of
  // the comment changes. The package signature still matches, but minisign's global signature over
  // the comment no longer does.
  bad_comment.replace(bad_comment.find("\ntrusted comment: ") + 18, 1, "X");
  const std::string machine = "linux-" + host_placeholders("").arch;
  const std::array<Case, 17> cases = {{
      {"redirect to http",
       "/to-http/good.tar",
       good,
       {},
       "the package's server redirects to an address that is not https"},
      {"tampered",
       "/tampered.tar",
       publish("tampered.tar", new_release() + std::string(512, '\0'), label(), "key", new_release()),
       {},
       "the package's signature does not match it"},
      {"another key",
       "/other.tar",
       publish("other.tar", new_release(), label(), "other"),
       {},
       "the package is signed by another key"},
      {"legacy",
       "/legacy.tar",
       publish("legacy.tar", new_release(), label() + " -l"),
       {},
       "the package has a legacy signature; only prehashed minisign signatures are accepted"},
      {"trusted comment", "/good.tar", bad_comment, {}, "the signature's trusted comment does not verify"},
      {"oversized", "/good.tar", good, {.package_bytes = 1024}, "the package is larger than 1 KiB"},
      {"missing", "/status/404", good, {}, "the package's server answered HTTP 404"},
      {"symlink inside",
       "/link.tar",
       publish("link.tar", TarBuilder().file("bin/dunmere", "new", 0755).symlink("lib", "/etc").finish()),
       {},
       "the package has a link entry: lib"},
      {"escape inside",
       "/escape.tar",
       publish("escape.tar", TarBuilder().file("bin/dunmere", "new", 0755).file("../../evil", "x").finish()),
       {},
       "the package has an entry that leaves its folder: ../../evil"},
      {"no program",
       "/empty.tar",
       publish("empty.tar", TarBuilder().folder("bin").file("lib/dunmere/version", "0.5.0\n").finish()),
       {},
       "the package holds no program at bin/dunmere"},
      // Signed by the right key, but not for what the feed offers: an old build replayed as new,
      // a build for another machine or program, or one signed without the label.
      {"replayed old build",
       "/old.tar",
       publish("old.tar", new_release("0.3.0\n"), "-t 'dunmere 0.3.0 linux-arm64'"),
       {},
       "the package is signed as \"dunmere 0.3.0 linux-arm64\", not as the offered \"dunmere 0.5.0 " + machine +
           "\""},
      {"another machine",
       "/arm.tar",
       publish("arm.tar", new_release(), "-t 'dunmere 0.5.0 linux-no-such-arch'"),
       {},
       "the package is signed as \"dunmere 0.5.0 linux-no-such-arch\", not as the offered \"dunmere 0.5.0 " +
           machine + "\""},
      {"another program",
       "/other-program.tar",
       publish("other-program.tar", new_release(), "-t 'plenark 0.5.0 " + machine + "'"),
       {},
       "the package is signed as \"plenark 0.5.0 " + machine + "\", not as the offered \"dunmere 0.5.0 " + machine +
           "\""},
      {"minisign's own comment",
       "/unlabelled.tar",
       publish("unlabelled.tar", new_release(), "-t 'timestamp:1765000000'"),
       {},
       "the package is signed as \"timestamp:1765000000\", not as the offered \"dunmere 0.5.0 " + machine + "\""},
      // Labelled right, but the release inside says it is another version.
      {"release of another version",
       "/mislabelled.tar",
       publish("mislabelled.tar", new_release("0.4.0\n")),
       {},
       "the package holds another release than the offered 0.5.0 (its lib/dunmere/version differs)"},
      {"release without its version",
       "/versionless.tar",
       publish("versionless.tar", TarBuilder().file("bin/dunmere", "new", 0755).finish()),
       {},
       "the package holds no lib/dunmere/version"},
      {"not a signature",
       "/good.tar",
       "hello",
       {},
       "the package's signature cannot be read: the signature is not in the minisign format"},
  }};
  // Every case runs against the same installation, so each check of the old installation also
  // shows that earlier cases left nothing behind.
  for (const auto& c : cases) {
    feed("feed.json", "0.5.0", url(c.package_path), c.signature);
    auto offered = client(url("/feed.json"), c.limits).check();
    ASSERT_TRUE(offered && offered->has_value()) << c.what;
    auto done = (*offered)->download_and_install();
    ASSERT_FALSE(done) << c.what;
    EXPECT_EQ(done.error(), c.error) << c.what;
    expect_old_installation_untouched(c.what);
  }
  // The entry ../../evil must not have produced a file in the test root.
  EXPECT_FALSE(fs::exists(root_ / "evil"));
}

TEST_F(UpdaterTest, RefusesATruncatedDownload) {
  // A program of 1 MiB (1 << 20 bytes) is served through the /truncate/ path.
  const std::string big = TarBuilder().file("bin/dunmere", std::string(1 << 20, 'x'), 0755).finish();
  feed("feed.json", "0.5.0", url("/truncate/big.tar"), publish("big.tar", big));
  auto offered = client(url("/feed.json")).check();
  ASSERT_TRUE(offered && offered->has_value());
  auto done = (*offered)->download_and_install();
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("cannot download the package: ")) << done.error();
  expect_old_installation_untouched("truncated");
}

// The program given as exe lies outside the releases layout, so the install is refused before
// anything is fetched.
TEST_F(UpdaterTest, AProgramOutsideAnInstallationCannotUpdateItself) {
  write_file(root_ / "build/dunmere", "x");
  feed("feed.json", "0.5.0", url("/good.tar"), publish("good.tar", new_release()));
  auto offered = client(url("/feed.json"), {}, root_ / "build/dunmere").check();
  ASSERT_TRUE(offered && offered->has_value());
  auto done = (*offered)->download_and_install();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "this installation cannot update itself");
  EXPECT_EQ(read_file(served_ / "requests.log"), "/feed.json\n");  // nothing downloaded
}

// An empty list and a list of two addresses get the same message. Build without any address fails
// on its own, and a blank key is refused at build time, not when it is set.
TEST(UpdaterBuilder, TakesOneHttpsAddressAndAReadableKey) {
  Updater component;
  auto setup = component.builder();
  EXPECT_EQ(setup.endpoints({}).error(), "the updater takes exactly one feed address");
  EXPECT_EQ(setup.endpoints({Url::parse("http://u.example/f").value()}).error(),
            "the update feed address must be an https URL");
  EXPECT_EQ(
      setup.endpoints({Url::parse("https://a.example/f").value(), Url::parse("https://b.example/f").value()}).error(),
      "the updater takes exactly one feed address");
  EXPECT_EQ(Updater().builder().build().error(), "the updater has no feed address");
  ASSERT_TRUE(setup.endpoints({Url::parse("https://u.example/f").value()}));
  setup.pubkey("  ");
  EXPECT_EQ(std::move(setup).build().error(),
            "the update key cannot be read: the public key is not valid base64 of the right length");
}

}  // namespace
}  // namespace korrin_desktop::platform
