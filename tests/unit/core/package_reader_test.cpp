/*
 * Tests unpack_package, which extracts a tar stream read from one descriptor into a folder opened
 * as another descriptor, on archives built with TarBuilder and on archives written by GNU tar. The
 * fixture writes each archive to root_/package.tar, opens it and root_/into, and after each
 * refusal checks that nothing new appeared beside them in root_. The cases cover file modes under
 * a tight umask, the GNU, pax and ustar ways of carrying long names, and refusals of names that
 * leave the folder, links, special files, repeated names, control bytes, damaged or cut archives
 * and symlinks already present in the target.
 */
#include "updater/package_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>

#include "wire/unique_fd.hpp"
#include "tar_builder.hpp"
#include "temp_folder.hpp"

namespace korrin_desktop::platform {
namespace {

namespace fs = std::filesystem;
using testing_support::TarBuilder;
using testing_support::TempFolderTest;

class PackageReaderTest : public TempFolderTest {
 protected:
  // The target folder must exist before unpack_file opens it with O_DIRECTORY.
  void SetUp() override {
    TempFolderTest::SetUp();
    fs::create_directories(root_ / "into");
  }

  // package.tar is overwritten, so each call in a loop tests only its own archive.
  std::expected<UnpackStats, std::string> unpack(const std::string& archive) {
    write_file(root_ / "package.tar", archive);
    return unpack_file(root_ / "package.tar");
  }

  std::expected<UnpackStats, std::string> unpack_file(const fs::path& archive) {
    UniqueFd in(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    // The target goes in as a directory descriptor, so entries are created relative to it and not
    // by path.
    UniqueFd into(::open((root_ / "into").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return unpack_package(in.get(), into.get());
  }

  // Everything below root_ except the archive and the unpacked folder: what escaped.
  std::vector<std::string> outside() const {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(root_)) {
      const auto name = e.path().filename().string();
      // These two names are expected; anything else at this level was written outside the target.
      if (name != "into" && name != "package.tar") found.push_back(name);
    }
    return found;
  }
};

TEST_F(PackageReaderTest, UnpacksFoldersAndFilesWithTheirExecutableBitWhateverTheUmask) {
  // Umask 077 would strip group and other bits from anything created with a mode; the 0755 and
  // 0644 checked below show modes are set whatever the umask. It is restored before the first
  // assertion, so a failure leaves the umask as it was.
  const mode_t umask_before = ::umask(077);
  TarBuilder tar;
  // The leading "./" is dropped, and the lib/dunmere/app folders are created without their own
  // entries.
  tar.folder("bin/")
      .file("bin/dunmere", "#!/bin/sh\necho hi\n", 0750)
      .file("./lib/dunmere/app/index.html", "<p>", 0600)
      .file("lib/dunmere/empty", "")
      .folder("share");
  auto stats = unpack(tar.finish());
  ::umask(umask_before);
  ASSERT_TRUE(stats) << stats.error();
  // Folders are not counted; 18 bytes of script, 3 of HTML and 0 of the empty file make 21.
  EXPECT_EQ(stats->files, 3u);
  EXPECT_EQ(stats->bytes, 21u);
  EXPECT_EQ(read_file(root_ / "into/bin/dunmere"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(read_file(root_ / "into/lib/dunmere/app/index.html"), "<p>");
  // An entry with an execute bit (0750) comes out as 0755 and one without (0600) as 0644, whatever
  // other bits the archive holds.
  EXPECT_EQ(fs::status(root_ / "into/bin/dunmere").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_EQ(fs::status(root_ / "into/lib/dunmere/app/index.html").permissions() & fs::perms::all,
            static_cast<fs::perms>(0644));
  EXPECT_TRUE(fs::is_directory(root_ / "into/share"));
  // app was never listed as a folder entry, yet it is created with 0755 as well.
  EXPECT_EQ(fs::status(root_ / "into/lib/dunmere/app").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
}

TEST_F(PackageReaderTest, ReadsLongNamesOfEveryForm) {
  // The path is 16 + 120 + 1 + 60 + 3 = 200 characters, past the 100-byte ustar name field.
  const std::string deep = "lib/dunmere/app/" + std::string(120, 'a') + "/" + std::string(60, 'b') + ".js";
  TarBuilder tar;
  tar.long_name(deep + "1")
      .file("short1", "gnu")
      .pax_path(deep + "2")
      .file("short2", "pax")
      .entry(std::string(60, 'c') + ".js", '0', "ustar", 0644, {}, "lib/dunmere/app/" + std::string(100, 'p'));
  auto stats = unpack(tar.finish());
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(read_file(root_ / "into" / (deep + "1")), "gnu");
  EXPECT_EQ(read_file(root_ / "into" / (deep + "2")), "pax");
  // The ustar entry's prefix (116 characters) and name (63) are joined with "/".
  EXPECT_EQ(read_file(root_ / "into/lib/dunmere/app" / std::string(100, 'p') / (std::string(60, 'c') + ".js")),
            "ustar");
  EXPECT_FALSE(fs::exists(root_ / "into/short1"));
}

// Archives made by GNU tar itself, in its default format and in the POSIX one.
TEST_F(PackageReaderTest, UnpacksWhatGnuTarWrites) {
  const std::string deep = std::string(110, 'd') + "/" + std::string(90, 'e');
  write_file(root_ / "src/bin/dunmere", "program");
  write_file(root_ / "src" / deep / "file.txt", "deep");
  fs::permissions(root_ / "src/bin/dunmere", static_cast<fs::perms>(0755));
  for (std::string format : {"gnu", "pax", "ustar"}) {
    // The target is emptied each round so one format cannot pass on files left by another; the
    // made-*.tar files land in root_, which is why this test does not call outside().
    fs::remove_all(root_ / "into");
    fs::create_directories(root_ / "into");
    const std::string archive = (root_ / ("made-" + format + ".tar")).string();
    // Archiving "." from src makes every name start with "./".
    const std::string command =
        "tar --format=" + format + " -C '" + (root_ / "src").string() + "' -cf '" + archive + "' . 2>/dev/null";
    // A failure to write the archive is allowed only for ustar; if ustar succeeds, its archive is
    // checked like the others.
    if (std::system(command.c_str()) != 0) {
      EXPECT_EQ(format, "ustar");  // ustar cannot hold the 200-byte name; tar refuses
      continue;
    }
    auto stats = unpack_file(archive);
    ASSERT_TRUE(stats) << format << ": " << stats.error();
    EXPECT_EQ(read_file(root_ / "into/bin/dunmere"), "program") << format;
    EXPECT_EQ(read_file(root_ / "into" / deep / "file.txt"), "deep") << format;
    // Only the owner execute bit is checked here.
    EXPECT_TRUE((fs::status(root_ / "into/bin/dunmere").permissions() & fs::perms::owner_exec) != fs::perms::none);
  }
}

// One refusal case: a label for messages, the archive bytes and the exact error expected.
struct Refusal {
  std::string_view what;
  std::string archive;
  std::string_view error;
};

TEST_F(PackageReaderTest, RefusesEntriesThatCouldLandOutsideAndBrokenArchives) {
  // bytes() lacks the end blocks finish() adds, which is what the "no end block" case relies on.
  const std::string good = TarBuilder().file("bin/dunmere", std::string(700, 'x')).bytes();
  std::string bad_checksum = TarBuilder().file("a", "x").finish();
  // The first byte of the first header's name field changes while the stored checksum stays.
  bad_checksum[0] = 'b';
  // The prefix case shows prefix and name are joined before the ".." check; "./a" counts as the
  // same name as "a"; a symlink is refused by itself, before the file meant to go through it;
  // "a/b" needs "a" to be a folder; 512 + 300 bytes cut into the data, and 100 zero bytes make a
  // partial header block.
  const std::array<Refusal, 16> cases = {{
      {"absolute", TarBuilder().file("/tmp/evil", "x").finish(),
       "the package has an entry with an absolute name: /tmp/evil"},
      {"dot dot", TarBuilder().file("lib/../../evil", "x").finish(),
       "the package has an entry that leaves its folder: lib/../../evil"},
      {"dot dot alone", TarBuilder().folder("..").finish(), "the package has an entry that leaves its folder: .."},
      {"dot dot in a long name", TarBuilder().long_name("a/../../evil").file("a", "x").finish(),
       "the package has an entry that leaves its folder: a/../../evil"},
      {"dot dot in a pax path", TarBuilder().pax_path("../evil").file("a", "x").finish(),
       "the package has an entry that leaves its folder: ../evil"},
      {"dot dot in the prefix", TarBuilder().entry("evil", '0', "x", 0644, {}, "..").finish(),
       "the package has an entry that leaves its folder: ../evil"},
      {"symlink", TarBuilder().symlink("lib", "/etc").file("lib/passwd", "x").finish(),
       "the package has a link entry: lib"},
      {"hard link", TarBuilder().hardlink("passwd", "/etc/passwd").finish(), "the package has a link entry: passwd"},
      {"device", TarBuilder().entry("null", '3').finish(),
       "the package has an entry that is neither a file nor a folder: null"},
      {"fifo", TarBuilder().entry("pipe", '6').finish(),
       "the package has an entry that is neither a file nor a folder: pipe"},
      {"twice", TarBuilder().file("a", "1").file("./a", "2").finish(), "the package names an entry twice: ./a"},
      {"file then folder", TarBuilder().file("a", "1").file("a/b", "2").finish(),
       "the package has an entry below something that is not a folder: a/b"},
      {"bad checksum", bad_checksum, "the package is damaged (a header's checksum fails)"},
      {"truncated data", good.substr(0, 512 + 300), "the package is truncated"},
      {"no end block", good, "the package is truncated"},
      {"cut header", good + std::string(100, '\0'), "the package is truncated"},
  }};
  // Each case starts from an empty target so an earlier case cannot affect it.
  for (const auto& c : cases) {
    fs::remove_all(root_ / "into");
    fs::create_directories(root_ / "into");
    auto stats = unpack(c.archive);
    ASSERT_FALSE(stats) << c.what;
    EXPECT_EQ(stats.error(), c.error) << c.what;
    EXPECT_EQ(outside(), std::vector<std::string>{}) << c.what;
  }
  // An absolute name must not have been created outside root_ either.
  EXPECT_FALSE(fs::exists("/tmp/evil"));
}

// A NUL inside a pax or GNU name would hide a ".." from the component check and reach mkdirat()
// as "..": such names, and names with other control bytes, are refused before any component is
// looked at, wherever they come from.
TEST_F(PackageReaderTest, RefusesNamesWithNulOrControlBytesBeforeTheirComponents) {
  using namespace std::string_literals;
  const std::string escape = "..\0/ESCAPED.txt"s;  // root_/ESCAPED.txt, were it created
  // Control bytes appear in the error as \x and two lower-case hex digits (line feed \x0a, escape
  // \x1b, delete \x7f), so the message holds no raw control byte; a pax linkpath record is checked
  // even though its entry is a plain file.
  const std::array<Refusal, 7> cases = {{
      {"NUL in a pax path", TarBuilder().pax_path(escape).file("a", "x").finish(),
       "the package has an entry whose name holds a control byte: ..\\x00/ESCAPED.txt"},
      {"NUL at the end of a pax path", TarBuilder().pax_path("a\0"s).file("b", "x").finish(),
       "the package has an entry whose name holds a control byte: a\\x00"},
      {"NUL in a pax linkpath", TarBuilder().pax_record("linkpath", "..\0/x"s).file("a", "x").finish(),
       "the package has an entry whose name holds a control byte: ..\\x00/x"},
      {"NUL inside a GNU long name", TarBuilder().long_name(escape).file("a", "x").finish(),
       "the package has an entry whose name holds a control byte: ..\\x00/ESCAPED.txt"},
      {"line feed in a pax path", TarBuilder().pax_path("a\nb").file("a", "x").finish(),
       "the package has an entry whose name holds a control byte: a\\x0ab"},
      {"escape byte in a header name", TarBuilder().file("a\x1b[2Jb", "x").finish(),
       "the package has an entry whose name holds a control byte: a\\x1b[2Jb"},
      {"delete byte in a long name", TarBuilder().long_name("lib/a\x7f").file("a", "x").finish(),
       "the package has an entry whose name holds a control byte: lib/a\\x7f"},
  }};
  for (const auto& c : cases) {
    fs::remove_all(root_ / "into");
    fs::create_directories(root_ / "into");
    auto stats = unpack(c.archive);
    ASSERT_FALSE(stats) << c.what;
    EXPECT_EQ(stats.error(), c.error) << c.what;
    // Unlike the loop above, the target must stay empty, so these refusals happen before any entry
    // is written.
    EXPECT_TRUE(fs::is_empty(root_ / "into")) << c.what;
    EXPECT_EQ(outside(), std::vector<std::string>{}) << c.what;
  }
  // Names with bytes above ASCII (UTF-8) are still names.
  fs::remove_all(root_ / "into");
  fs::create_directories(root_ / "into");
  // The UTF-8 bytes of "é" lie at or above 0x80 and are accepted.
  auto stats = unpack(TarBuilder().pax_path("lib/caf\xc3\xa9.txt").file("x", "ok").finish());
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(read_file(root_ / "into/lib/caf\xc3\xa9.txt"), "ok");
}

TEST_F(PackageReaderTest, NeverWritesThroughALinkAlreadyInTheFolder) {
  fs::create_directories(root_ / "elsewhere");
  // into/lib is a symlink to a folder outside the target; the reader does not follow it and
  // refuses the entry below it, so nothing reaches elsewhere.
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "into/lib");
  auto stats = unpack(TarBuilder().file("lib/planted", "x").finish());
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error(), "the package has an entry below something that is not a folder: lib/planted");
  EXPECT_FALSE(fs::exists(root_ / "elsewhere/planted"));
}

}  // namespace
}  // namespace korrin_desktop::platform
