/*
 * Tests the file commands against a temporary folder that SetUp grants as a whole: reading, atomic
 * writing with its path header, stat with millisecond times, and directory listing with its
 * case-folded order. A path outside the grant is refused with kNotAllowedText. Other failures
 * carry the system's error text and number. Tests that need permission bits to apply wrap their
 * calls in Unprivileged, which drops root for that scope. Small helpers read files back, list
 * folder names sorted and set modification times.
 */
#include "files/file_commands.hpp"

#include <dirent.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "app/reply.hpp"
#include "fs/temp_name.hpp"
#include "temp_folder.hpp"

namespace korrin_desktop::files {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Reinterprets the string's bytes without copying; the span is valid only while text lives, which
// here is the full call it is passed to.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Binary mode and rdbuf copy every byte, so NUL and 0xFF bytes in the file survive the comparison.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Reads the opened file as the page's process would, and closes it.
std::string read_opened(const OpenedFile& opened) {
  // Reads opened.size bytes with pread at explicit offsets, so the descriptor's own offset is
  // never used. A read error or early end stops the loop, and the string is shrunk to what
  // arrived, so a short file fails the caller's comparison.
  std::string out(opened.size, '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(opened.fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(opened.fd);
  out.resize(done);
  return out;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  // Sorted so comparisons do not depend on the order the directory returns names in.
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename());
  std::ranges::sort(out);
  return out;
}

mode_t current_umask() {
  // umask can only be read by setting it, so it is set to 0 and the old mask is put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

void set_mtime(const fs::path& file, std::int64_t seconds, long nanoseconds) {
  // The first timespec is the access time, which UTIME_OMIT leaves alone; the second sets mtime.
  // AT_SYMLINK_NOFOLLOW changes a link's own time, which lets a test give a link a time different
  // from its target's.
  const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                             {.tv_sec = static_cast<time_t>(seconds), .tv_nsec = nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
}

// The numbers in these texts are errno values: 2 ENOENT, 13 EACCES, 21 EISDIR, 20 ENOTDIR. The
// last two carry no leading kind word.
const std::string kNotAllowedText =
    "not_allowed: the app can reach only files you opened or saved, or folders you chose";
const std::string kNotFoundText = "not_found: No such file or directory (os error 2)";
const std::string kDeniedText = "permission_denied: Permission denied (os error 13)";
const std::string kIsDirText = "Is a directory (os error 21)";
const std::string kNotDirText = "Not a directory (os error 20)";

class FileCommandTest : public testing_support::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    // Granting the temp root makes every at() path allowed, while paths that leave it, such as
    // "../escape", stay refused.
    grant_dir(grants_, root_.string());
  }

  std::string at(std::string_view name) const { return (root_ / name).string(); }

  Grants grants_{std::nullopt};
};

// Runs a piece of a test with the file-system rights of an ordinary user, since the tests may run
// as root, for whom permission bits do not apply. Without root the test already is such a user.
class Unprivileged {
 public:
  Unprivileged() {
    if (::geteuid() != 0) return;
    // Only the effective uid changes, so the destructor can switch back to 0. A failed switch is
    // recorded so the test stops instead of running its permission checks as root.
    switched_ = ::seteuid(65534) == 0;
    failed_ = !switched_;
  }
  Unprivileged(const Unprivileged&) = delete;
  Unprivileged& operator=(const Unprivileged&) = delete;
  // Root is restored only if this object switched away from it.
  ~Unprivileged() {
    if (switched_) (void)::seteuid(0);
  }
  [[nodiscard]] bool failed() const { return failed_; }

 private:
  bool switched_ = false;
  bool failed_ = false;
};

// ---- kr_read_file ----

using FileCommandRead = FileCommandTest;

TEST_F(FileCommandRead, GivesTheWholeGrantedFile) {
  const std::string content = "first\0second\n\xFF"s;
  write_file(root_ / "data.bin", content);
  // The plain, trailing-slash and "./" spellings of one path all open the same file, so the
  // command must normalise the path before opening it.
  for (const std::string& path : {at("data.bin"), at("data.bin") + "/", at("./data.bin")}) {
    auto opened = kr_read_file(grants_, path);
    ASSERT_TRUE(opened) << path << ": " << opened.error();
    EXPECT_EQ(opened->size, content.size());
    EXPECT_EQ(read_opened(*opened), content) << path;
  }
}

TEST_F(FileCommandRead, HandsOnABlockingCloseOnExecDescriptor) {
  write_file(root_ / "a.txt", "abc");
  auto opened = kr_read_file(grants_, at("a.txt"));
  ASSERT_TRUE(opened) << opened.error();
  // The descriptor handed on must be blocking and close-on-exec.
  EXPECT_EQ(::fcntl(opened->fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(opened->fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(opened->fd);
}

TEST_F(FileCommandRead, AnEmptyFileGivesNoBytes) {
  write_file(root_ / "empty", "");
  auto opened = kr_read_file(grants_, at("empty"));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->size, 0u);
  ::close(opened->fd);
}

TEST_F(FileCommandRead, FollowsASymbolicLinkToAFile) {
  write_file(root_ / "target.txt", "through the link");
  fs::create_symlink(root_ / "target.txt", root_ / "link");
  auto opened = kr_read_file(grants_, at("link"));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(read_opened(*opened), "through the link");
}

TEST_F(FileCommandRead, ReportsEachFailureWithItsText) {
  write_file(root_ / "file.txt", "x");
  fs::create_directories(root_ / "folder");
  // A link to a missing target resolves to nothing, so it must report not-found like a missing
  // file.
  fs::create_symlink(root_ / "gone", root_ / "dangling");
  struct Case {
    std::string path;
    std::string error;
  };
  // An embedded NUL gets its own text. A path that leaves the granted root lexically, or one that
  // is relative, is refused before any lookup.
  const std::vector<Case> cases = {
      {at("missing.txt"), kNotFoundText},
      {at("dangling"), kNotFoundText},
      {at("folder"), kIsDirText},
      {at("file.txt/inner"), kNotDirText},
      {at("file.txt") + "\0.x"s, "file name contained an unexpected NUL byte"},
      {"/etc/passwd", kNotAllowedText},
      {at("../escape"), kNotAllowedText},
      {"relative.txt", kNotAllowedText},
  };
  for (const auto& c : cases) {
    auto opened = kr_read_file(grants_, c.path);
    ASSERT_FALSE(opened) << c.path;
    EXPECT_EQ(opened.error(), c.error) << c.path;
  }
}

TEST_F(FileCommandRead, APipeIsRefusedWithoutWaitingForAWriter) {
  const fs::path fifo = root_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The open runs on another thread so that a blocking open of the FIFO cannot hang the test.
  // After five seconds, a non-blocking writer is opened to release the stuck open, and the test
  // fails.
  auto result = std::async(std::launch::async, [&] { return kr_read_file(grants_, fifo.string()); });
  if (result.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
    // Give the stuck open its writer so that the test ends, then report the hang.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    auto late = result.get();
    if (late) ::close(late->fd);
    if (writer >= 0) ::close(writer);
    FAIL() << "reading a pipe waited for a writer";
  }
  auto opened = result.get();
  ASSERT_FALSE(opened);
  // A FIFO is expected to be refused with EINVAL (22).
  EXPECT_EQ(opened.error(), "Invalid argument (os error 22)");
}

TEST_F(FileCommandRead, AnUnreadableFileGivesThePermissionText) {
  write_file(root_ / "secret", "s");
  // The file loses all its bits, while the root gets read and search rights for others, so an
  // unprivileged user can reach the file and the denial comes from the file itself.
  fs::permissions(root_ / "secret", fs::perms::none);
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  Unprivileged user;
  ASSERT_FALSE(user.failed()) << "cannot drop root rights";
  auto opened = kr_read_file(grants_, at("secret"));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), kDeniedText);
}

// ---- kr_write_file and write_atomic ----

using FileCommandWrite = FileCommandTest;

TEST(FileCommandHeader, DecodePathHeaderFollowsTheHeaderRules) {
  struct Case {
    std::string header;
    std::optional<std::string> expected;
  };
  // Percent escapes decode in either letter case, while '+' and tab stay as they are, and %00
  // becomes a NUL that later path checks deal with. The header is refused (nullopt) when it has
  // raw non-ASCII bytes, DEL or a newline. It is also refused for a broken escape, or when the
  // decoded bytes are not valid UTF-8: a lone lead byte, an encoded surrogate, or an overlong
  // form.
  const std::vector<Case> cases = {
      {"/home/u/a.txt", "/home/u/a.txt"},
      {"/a%20b", "/a b"},
      {"/a+b", "/a+b"},
      {"/%2e%2E/x", "/../x"},
      {"/caf%C3%A9", "/caf\xC3\xA9"},
      {"/caf%c3%a9", "/caf\xC3\xA9"},
      {"/tab\there", "/tab\there"},
      {"/nul%00", "/nul\0"s},
      {"", ""},
      {"/caf\xC3\xA9", std::nullopt},
      {"/del\x7F", std::nullopt},
      {"/line\nbreak", std::nullopt},
      {"/a%2", std::nullopt},
      {"/a%", std::nullopt},
      {"/a%zz", std::nullopt},
      {"/a%2g", std::nullopt},
      {"/a%%41", std::nullopt},
      {"/%FF", std::nullopt},
      {"/%C3", std::nullopt},
      {"/%ED%A0%80", std::nullopt},
      {"/%C0%AF", std::nullopt},
  };
  // The header is passed as a pointer; nullptr stands for an absent header and also gives nullopt.
  for (const auto& c : cases) EXPECT_EQ(decode_path_header(&c.header), c.expected) << "header: " << c.header;
  EXPECT_EQ(decode_path_header(nullptr), std::nullopt);
}

TEST(FileCommandHeader, AJsonBodyIsRefusedAfterTheHeaderIsJudged) {
  const std::string good = "/a.txt";
  const std::string bad = "/a%4";
  // An undecodable header counts as a missing path, like no header at all. Only a valid one leads
  // to the complaint that a JSON body was sent instead of raw bytes.
  EXPECT_EQ(refuse_json_body(nullptr), "missing path");
  EXPECT_EQ(refuse_json_body(&bad), "missing path");
  EXPECT_EQ(refuse_json_body(&good), "expected raw bytes");
}

TEST_F(FileCommandWrite, WritesTheBytesAtTheDecodedPath) {
  // %20 decodes to a blank and '+' stays, so the target name is "a b+c.txt".
  const std::string header = root_.string() + "/a%20b+c.txt";
  auto written = kr_write_file(grants_, &header, bytes_of("new\0bytes"s));
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(read_text(root_ / "a b+c.txt"), "new\0bytes"s);
  // The only name left is the target, so no temporary file survives a successful write.
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"a b+c.txt"});
}

TEST_F(FileCommandWrite, HeaderFaultsAndRefusalsTouchNothing) {
  const std::string broken = root_.string() + "/a%4";
  const std::string outside = "/tmp/korrin-not-granted.txt";
  const std::string empty;
  EXPECT_EQ(kr_write_file(grants_, nullptr, bytes_of("x")), std::unexpected("missing path"s));
  EXPECT_EQ(kr_write_file(grants_, &broken, bytes_of("x")), std::unexpected("missing path"s));
  EXPECT_EQ(kr_write_file(grants_, &outside, bytes_of("x")), std::unexpected(kNotAllowedText));
  // An empty header decodes to an empty path, which is refused by the grant check rather than
  // treated as missing.
  EXPECT_EQ(kr_write_file(grants_, &empty, bytes_of("x")), std::unexpected(kNotAllowedText));
  EXPECT_TRUE(fs::is_empty(root_));
  EXPECT_FALSE(fs::exists(outside));
}

TEST_F(FileCommandWrite, AnEmptyBodyTruncatesTheFile) {
  write_file(root_ / "a.txt", "old contents");
  // An empty span still replaces the file, giving size 0, and leaves no temporary file behind.
  ASSERT_TRUE(write_atomic(at("a.txt"), {}));
  EXPECT_EQ(fs::file_size(root_ / "a.txt"), 0u);
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"a.txt"});
}

mode_t mode_of(const fs::path& file) {
  struct stat status {};
  EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
  // 07777 keeps the permission bits together with the setuid, setgid and sticky bits.
  return status.st_mode & 07777;
}

TEST_F(FileCommandWrite, TheNewFileKeepsThePermissionBitsOfTheOldOne) {
  // The list includes read-only modes (0444, 0400). The old file must still be replaced, and the
  // new one must get exactly the old mode.
  for (const mode_t mode : {0600u, 0444u, 0640u, 0755u, 0400u}) {
    const fs::path file = root_ / ("mode-" + std::to_string(mode));
    write_file(file, "old");
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    auto written = write_atomic(file.string(), bytes_of("new"));
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(read_text(file), "new");
    EXPECT_EQ(mode_of(file), mode) << std::oct << mode;
  }
  ASSERT_TRUE(write_atomic(at("fresh.txt"), bytes_of("x")));
  // A file with no predecessor gets 0666 masked by the umask, so a umask of 022 gives 0644.
  EXPECT_EQ(mode_of(root_ / "fresh.txt"), 0666u & ~current_umask()) << "a new file gets the default bits";
}

TEST_F(FileCommandWrite, TheNewFileKeepsTheOwnerAndGroupWherePermitted) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
  write_file(root_ / "theirs.txt", "old");
  // Gives the old file an owner and group other than root's, which only root may do, so the write
  // must carry them over.
  ASSERT_EQ(::chown((root_ / "theirs.txt").c_str(), 65534, 65533), 0);
  ASSERT_EQ(::chmod((root_ / "theirs.txt").c_str(), 0640), 0);
  ASSERT_TRUE(write_atomic(at("theirs.txt"), bytes_of("new")));
  struct stat status {};
  ASSERT_EQ(::stat((root_ / "theirs.txt").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 65534u);
  EXPECT_EQ(status.st_gid, 65533u);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
}

TEST_F(FileCommandWrite, AGroupThatCannotBeKeptGetsNoneOfTheGroupBits) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another group";
  // An ordinary user's file in a group the user is not in: the new file cannot be given that
  // group, and the group it gets instead must not read what only the old group could.
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path folder = root_ / "users";
  fs::create_directories(folder);
  // The folder belongs to the same uid the test later switches to, so that user can create the
  // temporary file beside team.txt.
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  write_file(folder / "team.txt", "old");
  ASSERT_EQ(::chown((folder / "team.txt").c_str(), 65534, 12345), 0);
  ASSERT_EQ(::chmod((folder / "team.txt").c_str(), 0664), 0);
  {
    Unprivileged user;
    ASSERT_FALSE(user.failed()) << "cannot drop root rights";
    auto written = write_atomic((folder / "team.txt").string(), bytes_of("new"));
    ASSERT_TRUE(written) << written.error();
  }
  EXPECT_EQ(read_text(folder / "team.txt"), "new");
  struct stat status {};
  ASSERT_EQ(::stat((folder / "team.txt").c_str(), &status), 0);
  EXPECT_NE(status.st_gid, 12345u);
  // Group 12345 cannot be kept, so the group bits are cleared: 0664 with 070 removed gives 0604.
  EXPECT_EQ(status.st_mode & 07777, 0604u);
}

TEST_F(FileCommandWrite, AGrantedLinkIsWrittenThroughToTheFileItNames) {
  // The link and its file lie in different folders: the new file is put in place beside the file.
  write_file(root_ / "real" / "notes.txt", "old");
  ASSERT_EQ(::chmod((root_ / "real" / "notes.txt").c_str(), 0600), 0);
  fs::create_directories(root_ / "links");
  // The link's target is relative to the links folder. The write must go to real/notes.txt, keep
  // its 0600 mode, and leave the link in place.
  fs::create_symlink("../real/notes.txt", root_ / "links" / "notes.txt");
  const std::string header = at("links/notes.txt");
  auto written = kr_write_file(grants_, &header, bytes_of("new"));
  ASSERT_TRUE(written) << written.error();
  EXPECT_TRUE(fs::is_symlink(root_ / "links" / "notes.txt"));
  EXPECT_EQ(read_text(root_ / "real" / "notes.txt"), "new");
  EXPECT_EQ(mode_of(root_ / "real" / "notes.txt"), 0600u);
  EXPECT_EQ(names_in(root_ / "real"), std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(names_in(root_ / "links"), std::vector<std::string>{"notes.txt"});
}

TEST_F(FileCommandWrite, ANameAsLongAsTheSystemAllowsCanBeWritten) {
  // 255 bytes is the usual limit for one name on Linux file systems. A temporary name built from
  // such a name would be longer, so these lengths check that the write still succeeds, can be
  // repeated, and leaves nothing behind.
  for (const std::size_t length : {200u, 206u, 240u, 255u}) {
    const std::string name(length, 'n');
    auto written = write_atomic(at(name), bytes_of("long"));
    ASSERT_TRUE(written) << length << ": " << written.error();
    EXPECT_EQ(read_text(root_ / name), "long");
    ASSERT_TRUE(write_atomic(at(name), bytes_of("again")));
    EXPECT_EQ(read_text(root_ / name), "again");
    fs::remove(root_ / name);
    EXPECT_TRUE(names_in(root_).empty()) << length;
  }
}

// The id of a process that has ended, as a crashed writer's would be.
std::uint64_t ended_process_id() {
  // The child exits at once and is reaped, so its id names no running process unless the system
  // reuses it.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<std::uint64_t>(child);
}

TEST_F(FileCommandWrite, AWriteRemovesOnlyTheStaleTemporaryFilesOfItsTarget) {
  const std::uint64_t gone = ended_process_id();
  // stale and stale_retry are temporary names for a.txt from the ended process, running uses pid
  // 1, and own uses this process. other_target belongs to b.txt, lookalike has an extra suffix,
  // and linked is a symlink at a stale name.
  const std::string stale = platform::temp_file_name("a.txt", gone, 5, 0);
  const std::string stale_retry = platform::temp_file_name("a.txt", gone, 6, 2);
  const std::string running = platform::temp_file_name("a.txt", 1, 5, 0);  // pid 1 always runs
  const std::string own = platform::temp_file_name("a.txt", static_cast<std::uint64_t>(::getpid()), 5, 0);
  const std::string other_target = platform::temp_file_name("b.txt", gone, 5, 0);
  const std::string lookalike = stale + ".bak";
  const std::string linked = platform::temp_file_name("a.txt", gone, 7, 0);
  for (const auto& name : {stale, stale_retry, running, own, other_target, lookalike})
    write_file(root_ / name, "left over");
  write_file(root_ / "a.txt", "old");
  write_file(root_ / "elsewhere.txt", "kept");
  fs::create_symlink(root_ / "elsewhere.txt", root_ / linked);

  ASSERT_TRUE(write_atomic(at("a.txt"), bytes_of("new")));
  EXPECT_EQ(read_text(root_ / "a.txt"), "new");
  // Only stale and stale_retry are gone. The others must stay, including linked, whose file
  // elsewhere.txt keeps its contents.
  std::vector<std::string> expected{"a.txt", "elsewhere.txt", running, own, other_target, lookalike, linked};
  std::ranges::sort(expected);
  EXPECT_EQ(names_in(root_), expected);
  EXPECT_EQ(read_text(root_ / "elsewhere.txt"), "kept");
}

TEST_F(FileCommandWrite, AFolderAtTheTargetStaysAndNoTemporaryFileRemains) {
  write_file(root_ / "folder" / "inside.txt", "kept");
  // A folder at the target gives EISDIR, and the folder and its contents stay as they were, with
  // no temporary file left.
  auto written = write_atomic(at("folder"), bytes_of("x"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), kIsDirText);
  EXPECT_EQ(read_text(root_ / "folder" / "inside.txt"), "kept");
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"folder"});
}

TEST_F(FileCommandWrite, AMissingFolderGivesNotFoundAndLeavesNothing) {
  const std::string header = root_.string() + "/gone/a.txt";
  EXPECT_EQ(kr_write_file(grants_, &header, bytes_of("x")), std::unexpected(kNotFoundText));
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(FileCommandWrite, PathsWithoutFolderOrNameAreRefused) {
  // "/" and "" have no parent folder, "x/.." has no final name, and an embedded NUL is refused,
  // all before anything is created.
  EXPECT_EQ(write_atomic("/", bytes_of("x")), std::unexpected("no folder"s));
  EXPECT_EQ(write_atomic("", bytes_of("x")), std::unexpected("no folder"s));
  EXPECT_EQ(write_atomic(at("x/.."), bytes_of("x")), std::unexpected("no file name"s));
  EXPECT_EQ(write_atomic(at("a\0b"s), bytes_of("x")),
            std::unexpected("file name contained an unexpected NUL byte"s));
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(FileCommandWrite, AWriteIntoALockedFolderKeepsTheOldFile) {
  write_file(root_ / "locked" / "a.txt", "old");
  // The root can be searched by others, while the locked folder loses its write bit for everyone.
  // An unprivileged user therefore cannot create the temporary file there, gets EACCES, and the
  // old file survives.
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(root_ / "locked", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  {
    Unprivileged user;
    ASSERT_FALSE(user.failed()) << "cannot drop root rights";
    EXPECT_EQ(write_atomic(at("locked/a.txt"), bytes_of("new")), std::unexpected(kDeniedText));
  }
  // Owner rights come back so the old file can be read and the folder cleaned up after the test.
  fs::permissions(root_ / "locked", fs::perms::owner_all);
  EXPECT_EQ(read_text(root_ / "locked" / "a.txt"), "old");
  EXPECT_EQ(names_in(root_ / "locked"), std::vector<std::string>{"a.txt"});
}

class FileCommandTempFile : public FileCommandTest {
 protected:
  // Names the writer will try: the first is planted by the test.
  static std::string scripted(std::string_view file_name, int attempt) {
    // Fixed arguments 1 and 2 plus the attempt number make the names predictable. The tests below
    // show that attempts 0 and 1 give ".x.kr-1-2.tmp" and ".x.kr-1-2-1.tmp" for a file named x.
    return platform::temp_file_name(file_name, 1, 2, attempt);
  }
};

TEST_F(FileCommandTempFile, ALinkPlantedAtTheTemporaryNameIsNotFollowed) {
  write_file(root_ / "victim.txt", "keep me");
  const fs::path planted = root_ / ".a.txt.kr-1-2.tmp";
  const fs::path dangling = root_ / ".a.txt.kr-1-2-1.tmp";
  // The first temporary name holds a link to victim.txt and the second a dangling link. The writer
  // must neither write through the first nor create a file through the second. It moves on to a
  // later name, and both links stay as they were.
  fs::create_symlink(root_ / "victim.txt", planted);
  fs::create_symlink(root_ / "would-be-created", dangling);

  auto written = write_atomic(at("a.txt"), bytes_of("fresh"), scripted);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(read_text(root_ / "a.txt"), "fresh");
  EXPECT_EQ(read_text(root_ / "victim.txt"), "keep me");
  EXPECT_TRUE(fs::is_symlink(planted));
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{".a.txt.kr-1-2-1.tmp", ".a.txt.kr-1-2.tmp", "a.txt",
                                                       "victim.txt"}));
}

TEST_F(FileCommandTempFile, WhenEveryNameIsTakenTheWriteFailsAndLeavesTheirOwners) {
  write_file(root_ / "a.txt", "old");
  write_file(root_ / "taken.tmp", "theirs");
  // Every attempt gets the same taken name, so each creation fails with EEXIST (17). The write
  // gives up with that text, and neither the target nor the taken file changes.
  auto same_name = [](std::string_view, int) { return "taken.tmp"s; };
  EXPECT_EQ(write_atomic(at("a.txt"), bytes_of("new"), same_name), std::unexpected("File exists (os error 17)"s));
  EXPECT_EQ(read_text(root_ / "a.txt"), "old");
  EXPECT_EQ(read_text(root_ / "taken.tmp"), "theirs");
}

TEST_F(FileCommandTempFile, TheTemporaryFileLiesInTheTargetsFolder) {
  // A file at the first name in "sub" makes the writer move on, which shows where it looked.
  write_file(root_ / "sub" / ".b.txt.kr-1-2.tmp", "theirs");
  std::vector<std::string> tried;
  // Records each name the writer asks for, so the test can see which attempts were made.
  auto recording = [&](std::string_view file_name, int attempt) {
    tried.push_back(scripted(file_name, attempt));
    return tried.back();
  };
  ASSERT_TRUE(write_atomic(at("sub/./b.txt"), bytes_of("x"), recording));
  // The first name already exists in sub, so a second attempt follows; that it happened proves the
  // writer looked in sub, not in the root.
  EXPECT_EQ(tried, (std::vector<std::string>{".b.txt.kr-1-2.tmp", ".b.txt.kr-1-2-1.tmp"}));
  EXPECT_EQ(read_text(root_ / "sub" / ".b.txt.kr-1-2.tmp"), "theirs");
  EXPECT_EQ(names_in(root_ / "sub"), (std::vector<std::string>{".b.txt.kr-1-2.tmp", "b.txt"}));
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"sub"});
}

// ---- kr_stat ----

using FileCommandStat = FileCommandTest;

TEST_F(FileCommandStat, AFileGivesItsSizeAndMillisecondTime) {
  write_file(root_ / "a.txt", "hello");
  // Nanoseconds below a millisecond are dropped: 1500000000 s and 123456789 ns give 1500000000123
  // ms.
  set_mtime(root_ / "a.txt", 1500000000, 123456789);
  auto stat = kr_stat(grants_, at("a.txt"));
  ASSERT_TRUE(stat) << stat.error();
  EXPECT_EQ(platform::compact_json(*stat), R"({"size":5,"mtime":1500000000123.0})");
}

TEST_F(FileCommandStat, ALinkToAFileGivesTheTargetsSizeAndTime) {
  write_file(root_ / "target.txt", "0123456789");
  set_mtime(root_ / "target.txt", 1000, 0);
  fs::create_symlink(root_ / "target.txt", root_ / "link");
  // The link's own time is set to 2000 s, yet the reply shows 1000000 ms (1000 s), so stat follows
  // the link to its target.
  set_mtime(root_ / "link", 2000, 0);
  auto stat = kr_stat(grants_, at("link"));
  ASSERT_TRUE(stat) << stat.error();
  EXPECT_EQ(platform::compact_json(*stat), R"({"size":10,"mtime":1000000.0})");
}

TEST_F(FileCommandStat, AFileFromBefore1970HasNoTime) {
  write_file(root_ / "old.txt", "abc");
  // Any time before the epoch gives null, even -1 s plus 0.5 s, which is only half a second before
  // it.
  for (const auto& [seconds, nanoseconds] : {std::pair{-86400LL, 0L}, std::pair{-1LL, 500000000L}}) {
    set_mtime(root_ / "old.txt", seconds, nanoseconds);
    auto stat = kr_stat(grants_, at("old.txt"));
    ASSERT_TRUE(stat) << stat.error();
    EXPECT_EQ(platform::compact_json(*stat), R"({"size":3,"mtime":null})") << seconds;
  }
}

TEST_F(FileCommandStat, AnythingButARegularFileGivesNull) {
  write_file(root_ / "file.txt", "x");
  fs::create_directories(root_ / "folder");
  fs::create_symlink(root_ / "folder", root_ / "link-to-folder");
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  // A folder, a link to a folder, a FIFO, a missing name, a path through a file and a path with a
  // NUL all give null rather than an error.
  const std::vector<std::string> paths = {
      at("folder"), at("link-to-folder"), at("pipe"), at("deleted.txt"), at("file.txt/inner"),
      at("file.txt") + "\0x"s,
  };
  for (const auto& path : paths) {
    auto stat = kr_stat(grants_, path);
    ASSERT_TRUE(stat) << path << ": " << stat.error();
    EXPECT_TRUE(stat->is_null()) << path << ": " << stat->dump();
  }
}

TEST_F(FileCommandStat, ARefusedPathIsTheOnlyError) {
  // Outside the grant, including a lexical escape with "..", is the one case that returns an
  // error.
  EXPECT_EQ(kr_stat(grants_, "/etc/passwd"), std::unexpected(kNotAllowedText));
  EXPECT_EQ(kr_stat(grants_, at("../x")), std::unexpected(kNotAllowedText));
}

TEST(FileCommandMtime, MillisecondsAreWholeAndBefore1970IsNone) {
  struct Case {
    std::int64_t seconds;
    std::int64_t nanoseconds;
    std::optional<double> expected;
  };
  // With kMax seconds and 999999999 ns the expected value is 9223372036854775807999 ms, far beyond
  // int64, so the sum must be formed in double.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // 999999 ns is under a millisecond, so 1 s and 999999 ns give 1000. Nanoseconds outside 0 to
  // 999999999, or negative seconds, give nullopt.
  const std::vector<Case> cases = {
      {0, 0, 0.0},
      {1, 999999, 1000.0},
      {1, 999999999, 1999.0},
      {1500000000, 123456789, 1500000000123.0},
      // Beyond 64 bits of milliseconds: the sum must not wrap before it becomes a double.
      {kMax, 999999999, 9223372036854775807999.0},
      {-1, 0, std::nullopt},
      {-1, 500000000, std::nullopt},
      {0, 1000000000, std::nullopt},
      {0, -1, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mtime_millis(c.seconds, c.nanoseconds), c.expected) << c.seconds << " s " << c.nanoseconds << " ns";
  }
}

// ---- kr_list_dir ----

using FileCommandListDir = FileCommandTest;

// Folders come first (alpha before Zeta by lowercase key). A link to a folder and a FIFO count as
// non-folders. The name starting with 0xFF is not UTF-8 and is left out. Äpfel lowercases to bytes
// above every ASCII letter, so it comes last.
TEST_F(FileCommandListDir, FoldersComeFirstThenNamesByLowerCase) {
  fs::create_directories(root_ / "dir" / "Zeta");
  fs::create_directories(root_ / "dir" / "alpha");
  write_file(root_ / "dir" / "B.txt", "");
  write_file(root_ / "dir" / "c.txt", "");
  write_file(root_ / "dir" / ".hidden", "");
  write_file(root_ / "dir" / "\xC3\x84pfel", "");
  write_file(root_ / "dir" / "zebra", "");
  write_file(root_ / "dir" / "\xFFraw", "");
  fs::create_symlink(root_ / "dir" / "alpha", root_ / "dir" / "link-to-alpha");
  ASSERT_EQ(::mkfifo((root_ / "dir" / "pipe").c_str(), 0600), 0);

  auto listing = kr_list_dir(grants_, at("dir"));
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(listing->text,
            "[{\"name\":\"alpha\",\"dir\":true},{\"name\":\"Zeta\",\"dir\":true},"
            "{\"name\":\".hidden\",\"dir\":false},{\"name\":\"B.txt\",\"dir\":false},"
            "{\"name\":\"c.txt\",\"dir\":false},{\"name\":\"link-to-alpha\",\"dir\":false},"
            "{\"name\":\"pipe\",\"dir\":false},{\"name\":\"zebra\",\"dir\":false},"
            "{\"name\":\"\xC3\x84pfel\",\"dir\":false}]")
      << "a name that is not UTF-8 is left out";
}

TEST(FileCommandListing, AnEntryThatFailsIsSkippedAndTheWalkGoesOn) {
  using Step = std::expected<std::optional<ListingStep>, int>;
  struct Case {
    std::string what;
    std::vector<Step> steps;
    std::vector<std::string> names;
  };
  // A step is an entry, an empty optional for the end, or an errno failure; every fake entry
  // reports a regular file.
  const auto entry = [](std::string_view name) { return Step(ListingStep{.name = name, .type = DT_REG}); };
  const Step end = std::optional<ListingStep>{};
  const Step failed = std::unexpected(EIO);
  // A failure is skipped and reading goes on, while "." and ".." and names that are not UTF-8 are
  // dropped.
  const std::vector<Case> cases = {
      {"no failure", {entry("a"), entry("b"), end}, {"a", "b"}},
      {"a failure between entries", {entry("a"), failed, entry("b"), end}, {"a", "b"}},
      {"a failure first", {failed, entry("a"), end}, {"a"}},
      {"failures apart", {failed, entry("a"), failed, failed, entry("b"), failed, end}, {"a", "b"}},
      {"a failure that repeats for ever", {entry("a"), failed}, {"a"}},
      {"dots and non-UTF-8 names", {entry("."), entry(".."), entry("\xE9t\xE9"), entry("ok"), end}, {"ok"}},
  };
  for (const auto& c : cases) {
    std::size_t at = 0;
    std::size_t calls = 0;
    auto next = [&]() -> Step {
      ++calls;
      if (at < c.steps.size()) return c.steps[at++];
      // The last step repeats, so the case ending in a failure never reaches an end step. The
      // check that calls stays under 100 shows that dir_entries stops on its own after repeated
      // failures.
      return c.steps.back();  // the last step repeats, as a broken listing would
    };
    std::vector<std::string> names;
    for (const auto& listed : dir_entries(next, [](const ListingStep&) { return false; })) names.push_back(listed.name);
    EXPECT_EQ(names, c.names) << c.what;
    EXPECT_LT(calls, 100u) << c.what;
  }
}

TEST_F(FileCommandListDir, NamesThatDifferOnlyInCaseKeepTheSystemsOrder) {
  // Thirty-two spellings of one name: enough that an unstable sort would reorder them.
  for (int bits = 0; bits < 32; ++bits) {
    // Each bit of bits uppercases one letter, so the 32 values give every case pattern of "abcde";
    // bits 5 (binary 00101) gives "AbCdE" with letters 0 and 2 raised, that is "AbCde".
    std::string name = "abcde";
    for (int i = 0; i < 5; ++i) {
      if ((bits >> i) & 1) name[static_cast<std::size_t>(i)] = static_cast<char>(name[static_cast<std::size_t>(i)] - 32);
    }
    write_file(root_ / "dir" / name, "");
  }
  std::vector<std::string> system_order;
  DIR* listing = ::opendir((root_ / "dir").c_str());
  ASSERT_NE(listing, nullptr);
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] != '.') system_order.emplace_back(entry->d_name);
  }
  ::closedir(listing);

  auto result = kr_list_dir(grants_, at("dir"));
  ASSERT_TRUE(result) << result.error();
  std::vector<std::string> listed;
  for (const auto& entry : nlohmann::json::parse(result->text)) listed.push_back(entry["name"].get<std::string>());
  // All 32 names share one lowercase key, so only a stable sort keeps the readdir order.
  EXPECT_EQ(listed, system_order);
}

TEST_F(FileCommandListDir, AnEmptyFolderGivesAnEmptyArray) {
  fs::create_directories(root_ / "empty");
  auto listing = kr_list_dir(grants_, at("empty/"));
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(listing->text, "[]");
}

TEST_F(FileCommandListDir, TheWrittenTextIsTheTextOfTheRecords) {
  // Every name a file system allows that JSON must escape, beside plain and non-ASCII ones.
  std::vector<std::string> names = {"plain", "quote\"d", "back\\slash", "tab\there", "line\nbreak",
                                    "cr\rhere", "bell\x07", "esc\x1b", "del\x7f", "unit\x1f", "bs\b", "ff\f",
                                    "\xC3\xA9t\xC3\xA9", "\xF0\x9F\x98\x80"};
  for (const auto& name : names) write_file(root_ / "dir" / name, "");
  fs::create_directories(root_ / "dir" / "Folder\"x");
  auto listing = kr_list_dir(grants_, at("dir"));
  ASSERT_TRUE(listing) << listing.error();
  std::vector<ListEntry> entries;
  for (const auto& name : names) entries.push_back({name, false});
  entries.push_back({"Folder\"x", true});
  // The expected text is built with the same listing_order and record_json, so the command's text
  // must match compact_json of those records byte for byte.
  std::ranges::stable_sort(entries, listing_order);
  nlohmann::ordered_json tree = nlohmann::ordered_json::array();
  for (const auto& entry : entries) tree.push_back(record_json(entry));
  EXPECT_EQ(listing->text, platform::compact_json(tree));
}

TEST_F(FileCommandListDir, ReportsEachFailureWithItsText) {
  write_file(root_ / "file.txt", "x");
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string error;
  };
  // A FIFO counts as not a directory, like a plain file. at("") is the root with a trailing slash,
  // followed here by a NUL.
  const std::vector<Case> cases = {
      {at("file.txt"), kNotDirText},
      {at("pipe"), kNotDirText},
      {at("missing"), kNotFoundText},
      {at("") + "\0x"s, "file name contained an unexpected NUL byte"},
      {"/etc", kNotAllowedText},
  };
  for (const auto& c : cases) EXPECT_EQ(kr_list_dir(grants_, c.path), std::unexpected(c.error)) << c.path;
}

TEST_F(FileCommandListDir, AnUnreadableFolderGivesThePermissionText) {
  fs::create_directories(root_ / "closed");
  fs::permissions(root_ / "closed", fs::perms::none);
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  {
    Unprivileged user;
    ASSERT_FALSE(user.failed()) << "cannot drop root rights";
    EXPECT_EQ(kr_list_dir(grants_, at("closed")), std::unexpected(kDeniedText));
  }
  // Owner rights come back so the folder can be removed after the test.
  fs::permissions(root_ / "closed", fs::perms::owner_all);
}

TEST_F(FileCommandListDir, AnEntryWithoutAReportedTypeIsJudgedWithoutFollowingLinks) {
  fs::create_directories(root_ / "folder");
  write_file(root_ / "file", "");
  fs::create_symlink(root_ / "folder", root_ / "link");
  const int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct Case {
    const char* name;
    unsigned char type;
    bool expected;
  };
  // With DT_UNKNOWN the name is looked up without following links, so a link to a folder is not a
  // folder and a missing name is false. A reported type is taken as given: "folder" reported as
  // DT_REG gives false.
  const std::vector<Case> cases = {
      {"folder", DT_UNKNOWN, true}, {"file", DT_UNKNOWN, false}, {"link", DT_UNKNOWN, false},
      {"gone", DT_UNKNOWN, false},  {"folder", DT_DIR, true},    {"link", DT_LNK, false},
      {"folder", DT_REG, false},
  };
  for (const auto& c : cases) EXPECT_EQ(entry_is_dir(fd, c.name, c.type), c.expected) << c.name << " " << int{c.type};
  ::close(fd);
}

TEST(FileCommandListingOrder, SortsTheExampleListingStably) {
  std::vector<ListEntry> entries = {
      {"A.txt", false}, {"B.txt", false}, {"Zeta", true}, {"a.txt", false}, {"alpha", true},
  };
  std::ranges::stable_sort(entries, listing_order);
  // Folders come first. A.txt and a.txt have equal keys and keep their input order, which the
  // swapped pair confirms in the other direction.
  EXPECT_EQ(entries, (std::vector<ListEntry>{
                         {"alpha", true}, {"Zeta", true}, {"A.txt", false}, {"a.txt", false}, {"B.txt", false}}));

  std::vector<ListEntry> swapped = {{"a.txt", false}, {"A.txt", false}};
  std::ranges::stable_sort(swapped, listing_order);
  EXPECT_EQ(swapped, (std::vector<ListEntry>{{"a.txt", false}, {"A.txt", false}}));
}

TEST(FileCommandListingOrder, OrdersByBytesNotByLocale) {
  struct Case {
    ListEntry first;
    ListEntry second;
  };
  // Keys compare by UTF-8 bytes, not by locale: lowercase Ä is C3 A4, above every ASCII byte, and
  // a prefix sorts before its extensions. A folder comes before a file whatever its name.
  const std::vector<Case> cases = {
      {{"zebra", false}, {"\xC3\x84rger", false}},            // Ä sorts after every ASCII letter
      {{"\xC3\xA4", false}, {"\xC3\xA9", false}},             // ä before é by their bytes
      {{"ab", false}, {"AB.txt", false}},                     // a prefix first
      {{"Z", false}, {"\xC3\x84", false}},
      {{"\xCE\xA3\xCE\xA3", true}, {"a", false}},             // folders first whatever the name
      {{"ODOS", false}, {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", false}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(listing_order(c.first, c.second)) << c.first.name << " < " << c.second.name;
    EXPECT_FALSE(listing_order(c.second, c.first)) << c.second.name << " !< " << c.first.name;
  }
}

TEST(FileCommandListingOrder, AsciiNamesLowerCaseAsTheFullMappingDoes) {
  // Every ASCII character, next to a non-ASCII one that takes the full mapping's path.
  for (int c = 1; c < 0x80; ++c) {
    // For each ASCII character c, the key of c followed by é must begin with the key of c alone.
    // The two-byte é is cut off, so the ASCII fast path must match the full mapping.
    const std::string ascii(1, static_cast<char>(c));
    const std::string mixed = ascii + "\xC3\xA9";
    const std::string key = lowercase_key(mixed);
    EXPECT_EQ(lowercase_key(ascii), key.substr(0, key.size() - 2)) << c;
  }
  EXPECT_EQ(lowercase_key("MiXeD-Case_09.TXT"), "mixed-case_09.txt");
}

TEST(FileCommandListingOrder, LowercaseKeyIsTheFullMappingWithFinalSigma) {
  struct Case {
    std::string name;
    std::string expected;
  };
  // Σ becomes final ς only when a letter comes before it (combining marks skipped) and no letter
  // follows it. A blank or digit ends the word, while "." and an apostrophe do not. Other full
  // mappings: İ to i plus a combining dot, and ẞ to ß. A byte that is not UTF-8 becomes U+FFFD.
  const std::vector<Case> cases = {
      {"ReadMe.TXT", "readme.txt"},
      {"I", "i"},  // no Turkish dotless i, whatever the locale
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},              // ΟΔΟΣ → οδος with ς
      {"\xCE\xA3", "\xCF\x83"},                                                              // Σ alone → σ
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                                              // ΣΑ → σα
      {"\xCE\x91\xCE\xA3.txt", "\xCE\xB1\xCF\x83.txt"},                                      // "." joins: ΑΣ.txt → ασ.txt
      {"\xCE\x91\xCE\xA3 b", "\xCE\xB1\xCF\x82 b"},                                          // a blank ends the word
      {"\xCE\x91\xCE\xA3" "1", "\xCE\xB1\xCF\x82" "1"},                                      // a digit ends the word
      {"1\xCE\xA3", "1\xCF\x83"},                                                            // no letter before it
      {"\xCE\x91\xCE\xA3\xCC\x81", "\xCE\xB1\xCF\x82\xCC\x81"},                              // a mark is skipped
      {"\xCE\x91\xCC\x81\xCE\xA3", "\xCE\xB1\xCC\x81\xCF\x82"},                              // also before it
      {"\xCE\x91\xCE\xA3'\xCE\x92", "\xCE\xB1\xCF\x83'\xCE\xB2"},                            // an apostrophe joins
      {"\xCE\x91\xCE\xA3\xE2\x85\xA0", "\xCE\xB1\xCF\x83\xE2\x85\xB0"},                      // Ⅰ has case
      {"\xC4\xB0", "i\xCC\x87"},                                                             // İ → i and a dot
      {"\xE2\x85\xAB", "\xE2\x85\xBB"},                                                      // Ⅻ → ⅻ
      {"\xE2\x92\xB6", "\xE2\x93\x90"},                                                      // Ⓐ → ⓐ
      {"\xC7\x85", "\xC7\x86"},                                                              // ǅ → ǆ
      {"\xE1\xBA\x9E", "\xC3\x9F"},                                                          // ẞ → ß
      {"Stra\xC3\x9F" "e", "stra\xC3\x9F" "e"},
      {"\xC3\x84pfel", "\xC3\xA4pfel"},
      {"bad\xFF", "bad\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(lowercase_key(c.name), c.expected) << c.name;
}

TEST(FileCommandListingOrder, TheKeyMadeInPlaceIsTheKeyMadeOverCodePoints) {
  // Names the in-place mapping takes, beside ones it hands to the code-point way (a capital sigma,
  // bytes that are not UTF-8): both ways must give every name the same key.
  const std::vector<std::string> names = {
      "",
      "ReadMe.TXT",
      "\xC3\x84rger \xC3\x9C" "ber \xC3\x96lfeld",       // Ärger Über Ölfeld
      "\xC3\x85NGSTR\xC3\x96M",                          // ÅNGSTRÖM
      "\xC3\x89" "clair-0042.Jpg",                       // Éclair
      "STRA\xC3\x9F" "E \xE1\xBA\x9E",                   // STRAßE ẞ
      "\xCE\xA9mega \xCE\x91\xCE\x92\xCE\x93",           // Ωmega ΑΒΓ
      "\xD0\x9C\xD0\x9E\xD0\xA1\xD0\x9A\xD0\x92\xD0\x90",  // МОСКВА
      "\xC4\xB0stanbul",                                 // İstanbul
      "\xC7\x85\xC7\x88\xC7\x8B",                        // ǅǈǋ
      "\xE2\x85\xA0\xE2\x85\xAB \xE2\x92\xB6\xE2\x93\x8F",  // ⅠⅫ ⒶⓏ
      "A\xCC\x81",                                       // A and a combining acute
      "\xF0\x90\x90\x80\xF0\x9F\x98\x80",                // 𐐀 and an emoji
      "\xE1\x82\xA0\xE1\x83\x85",                        // Ⴀ Ⴥ
      "\xEF\xBC\xA1\xEF\xBC\xBA",                        // ＡＺ
      "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xCE\xA3\xCE\x91",  // ΟΔΟΣ ΣΑ
      "bad\xFF" "CASE",
      "\xC3" "A",
  };
  for (const auto& name : names) {
    // The in-place and code-point forms must agree on every name. append_lowercase_key must add
    // the key after existing text and leave that text untouched.
    EXPECT_EQ(lowercase_key(name), lowercase_key_by_code_points(name)) << name;
    std::string appended = "kept:";
    append_lowercase_key(appended, name);
    EXPECT_EQ(appended, "kept:" + lowercase_key(name)) << name;
  }
}

TEST_F(FileCommandListDir, NamesThatShareLongBeginningsSortAsListingOrderSortsThem) {
  // The sort compares the first sixteen bytes of two keys as numbers before the keys themselves:
  // names that differ only at, just before or just after those bytes, names that are the
  // beginnings of others, and names whose keys are equal.
  const std::vector<std::string> names = {
      "abcdefg",           "abcdefgh",          "abcdefghi",        "ABCDEFGH",         "abcdefgH.txt",
      "abcdefghijklmno",   "abcdefghijklmnop",  "abcdefghijklmnopq", "ABCDEFGHIJKLMNOP", "abcdefghijklmnoP",
      "abcdefghijklmnoq",  "abcdefghijklmnoo",  "abcdefghijklmnopa", "abcdefghijklmnop0",
      "abcdefg\xC3\xA4",   "abcdefg\xC3\x84x",  "abcdefgz",         "abcdefghijklmn\xC3\xA9",
      "abcdefghijklmnop\xC3\xA9", "\xC3\xA4" "bcdefgh", "report_0001.txt", "Report_0001.TXT", "report-0001",
      "report 0001",       "report0001",        "a",                "A",                "b",
  };
  // Plain files and a few folders whose names share the first sixteen bytes are created.
  for (const auto& name : names) write_file(root_ / "dir" / name, "");
  for (const std::string name : {"Fabcdefghijklmnop", "fabcdefghijklmnopX", "Zfolder"})
    fs::create_directories(root_ / "dir" / name);

  std::vector<ListEntry> expected;
  DIR* listing = ::opendir((root_ / "dir").c_str());
  ASSERT_NE(listing, nullptr);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    expected.push_back({name, fs::is_directory(root_ / "dir" / name)});
  }
  ::closedir(listing);
  // The expected order is readdir order, stable-sorted with listing_order, so names with equal
  // keys keep the system's order in both.
  std::ranges::stable_sort(expected, listing_order);
  nlohmann::ordered_json tree = nlohmann::ordered_json::array();
  for (const auto& entry : expected) tree.push_back(record_json(entry));

  auto result = kr_list_dir(grants_, at("dir"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->text, platform::compact_json(tree));
}

TEST(FileCommandRecords, RecordsKeepTheirMemberOrder) {
  // A zero time still prints as 0.0, the largest u64 size prints in full, and a quote in a name is
  // escaped; members keep their declared order.
  EXPECT_EQ(platform::compact_json(record_json(FileStat{.size = 0, .mtime = 0.0})), R"({"size":0,"mtime":0.0})");
  EXPECT_EQ(platform::compact_json(record_json(FileStat{.size = 18446744073709551615u, .mtime = std::nullopt})),
            R"({"size":18446744073709551615,"mtime":null})");
  EXPECT_EQ(platform::compact_json(record_json(ListEntry{.name = "a\"b", .dir = true})), R"({"name":"a\"b","dir":true})");
}

}  // namespace
}  // namespace korrin_desktop::files
