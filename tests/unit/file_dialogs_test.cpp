/*
 * Unit tests pin down how dialog options sent by the page are read and turned into native dialog
 * requests. read_dialog_opts accepts a JSON object or a positional array of up to four values. On
 * bad input it returns an error text naming the first failing field and its record, which the
 * dispatcher then wraps. build_file_dialog and build_save_dialog turn parsed options into a dialog
 * description, and the save form consults Grants before revealing a start folder. dialog_paths and
 * path_text decide which chosen files reach the page and how, while extension_pattern builds the
 * case-insensitive glob for each filter extension.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/file_dialogs.hpp"
#include "app/command_args.hpp"
#include "desktop/dialogs.hpp"

namespace korrin_desktop::files {
namespace {

using nlohmann::json;
using platform::FileChoice;
using platform::FileFilter;

// Parses the text and expects success, streaming the input and the error text on failure so the
// failing case can be identified.
DialogOpts read_ok(const char* text) {
  auto opts = read_dialog_opts(json::parse(text));
  // The ternary keeps error() from being called on a successful result.
  EXPECT_TRUE(opts) << text << ": " << (opts ? "" : opts.error());
  // A failed parse returns the default options, so the caller's comparison fails as a test failure
  // instead of dereferencing an empty result.
  return opts ? *opts : DialogOpts{};
}

TEST(ReadDialogOpts, AbsentKeysTakeTheirDefaults) {
  // An empty object, an empty array, explicit nulls for title and defaultPath, and an array of
  // false, an empty filter list and two nulls all equal the default. Null is accepted only for the
  // two string fields, as the refusal cases show for multiple and filters.
  for (const char* text : {"{}", "[]", R"({"title": null, "defaultPath": null})", "[false, [], null, null]"}) {
    EXPECT_EQ(read_ok(text), DialogOpts{}) << text;
  }
}

TEST(ReadDialogOpts, ObjectFormReadsEveryKeyAndIgnoresOthers) {
  // Filters may mix the object form and the two-element array form. Unknown keys such as extra and
  // directory are dropped, and extensions are kept raw, leading dot included, because cleaning
  // happens only when the dialog is built.
  const DialogOpts expected{
      .multiple = true,
      .filters = {{"Text", {"txt", ".md"}}, {"Images", {"png"}}},
      .title = "Pick a note",
      .default_path = "/home/u/new.txt",
  };
  EXPECT_EQ(read_ok(R"({"multiple": true,
                        "filters": [{"name": "Text", "extensions": ["txt", ".md"], "extra": 1}, ["Images", ["png"]]],
                        "title": "Pick a note", "defaultPath": "/home/u/new.txt", "directory": true})"),
            expected);
}

TEST(ReadDialogOpts, ArrayFormReadsValuesInOrderAndDefaultsTheRest) {
  struct Case {
    const char* text;
    DialogOpts expected;
  };
  // Positions are multiple, filters, title, defaultPath. A shorter array leaves the remaining
  // fields at their defaults, and a null in the title slot keeps it unset while the later path
  // slot is still read.
  const Case cases[] = {
      {"[true]", {.multiple = true}},
      {R"([false, [["Text", ["txt"]]]])", {.filters = {{"Text", {"txt"}}}}},
      {R"([false, [], "Title"])", {.title = "Title"}},
      {R"([true, [{"name": "A", "extensions": []}], null, "/a/b"])",
       {.multiple = true, .filters = {{"A", {}}}, .default_path = "/a/b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_ok(c.text), c.expected) << c.text;
}

TEST(ReadDialogOpts, RefusalTextsNameTheRecordThatFailed) {
  struct Case {
    const char* text;
    std::string expected;
  };
  // Each message names the offending JSON value, the expected kind, and the field and record,
  // DialogOpts or Filter. Arrays longer than four values, and filter arrays of any length other
  // than two, report the length instead.
  const Case cases[] = {
      {"1", "invalid type: integer `1`, expected struct DialogOpts"},
      {R"("x")", "invalid type: string \"x\", expected struct DialogOpts"},
      {"null", "invalid type: null, expected struct DialogOpts"},
      {"[false, [], null, null, 1]", "invalid length 5, expected struct DialogOpts with at most 4 elements"},
      {R"({"multiple": "yes"})",
       "invalid type: string \"yes\", expected a boolean for `multiple` in struct DialogOpts"},
      {R"({"multiple": null})", "invalid type: null, expected a boolean for `multiple` in struct DialogOpts"},
      {"[1]", "invalid type: integer `1`, expected a boolean for `multiple` in struct DialogOpts"},
      {R"({"filters": {}})", "invalid type: map, expected a sequence for `filters` in struct DialogOpts"},
      {R"({"filters": null})", "invalid type: null, expected a sequence for `filters` in struct DialogOpts"},
      {R"({"title": 3})", "invalid type: integer `3`, expected a string for `title` in struct DialogOpts"},
      {R"([false, [], ["t"]])", "invalid type: sequence, expected a string for `title` in struct DialogOpts"},
      {R"({"defaultPath": false})",
       "invalid type: boolean `false`, expected a string for `defaultPath` in struct DialogOpts"},
      // The first field in record order that fails is the one reported.
      {R"({"title": 2, "multiple": 1})",
       "invalid type: integer `1`, expected a boolean for `multiple` in struct DialogOpts"},
      {R"({"filters": [{"name": "Text"}]})", "missing field `extensions` in struct Filter"},
      {R"({"filters": [{"extensions": ["txt"]}]})", "missing field `name` in struct Filter"},
      {R"({"filters": [{"name": "A", "extensions": ["a"]}, {"name": "B"}]})",
       "missing field `extensions` in struct Filter"},
      {R"({"filters": [["Text"]]})", "invalid length 1, expected struct Filter with 2 elements"},
      {R"({"filters": [["Text", ["txt"], 1]]})", "invalid length 3, expected struct Filter with 2 elements"},
      {R"({"filters": [7]})", "invalid type: integer `7`, expected struct Filter"},
      {R"({"filters": [null]})", "invalid type: null, expected struct Filter"},
      {R"({"filters": [{"name": 1, "extensions": []}]})",
       "invalid type: integer `1`, expected a string for `name` in struct Filter"},
      {R"({"filters": [{"name": "T", "extensions": "txt"}]})",
       "invalid type: string \"txt\", expected a sequence for `extensions` in struct Filter"},
      {R"({"filters": [["T", ["txt", 2]]]})",
       "invalid type: integer `2`, expected a string for `extensions` in struct Filter"},
  };
  for (const auto& c : cases) {
    auto opts = read_dialog_opts(json::parse(c.text));
    // ASSERT_FALSE returns from the test on a success value, so error() below is only reached for
    // a refusal.
    ASSERT_FALSE(opts) << c.text;
    EXPECT_EQ(opts.error(), c.expected) << c.text;
  }
}

TEST(ReadDialogOpts, DispatcherWrapsTheRefusalForThePage) {
  auto opts = read_dialog_opts(json::parse(R"({"filters": [{"name": "Text"}]})"));
  ASSERT_FALSE(opts);
  // invalid_args prefixes the parser text with the argument and command names, so the page learns
  // which call and which argument failed.
  EXPECT_EQ(platform::invalid_args("opts", "kr_open_dialog", opts.error()),
            "invalid args `opts` for command `kr_open_dialog`: missing field `extensions` in struct Filter");
}

TEST(BuildFileDialog, IsModalToTheCallerWithTheTitleAndCleanedFilters) {
  const DialogOpts opts{
      .multiple = true,
      .filters = {{"Text", {".txt", "..md", "", "."}},
                  {"Nothing", {"", ".", ".."}},
                  {"Empty", {}},
                  {"Archives", {"tar.gz", ".ZIP"}}},
      .title = "Pick",
      .default_path = "/home/u/new.txt",
  };
  // The expected filters show the cleaning rules. Leading dots are stripped, even repeated ones,
  // so "..md" gives "md". Extensions left empty are dropped, and a filter with no extensions left,
  // like Nothing or Empty, is dropped whole. Inner dots and letter case are kept.
  const auto dialog = build_file_dialog("app-notes-1", opts);
  EXPECT_EQ(dialog.parent, "app-notes-1");
  EXPECT_EQ(dialog.title, "Pick");
  const std::vector<FileFilter> expected{{"Text", {"txt", "md"}}, {"Archives", {"tar.gz", "ZIP"}}};
  EXPECT_EQ(dialog.filters, expected);
  // Only the save dialog looks at defaultPath.
  EXPECT_EQ(dialog.start_folder, std::nullopt);
  EXPECT_EQ(dialog.file_name, std::nullopt);
}

TEST(BuildFileDialog, WithoutATitleTheKindsDefaultTitleIsShown) {
  // With no title the description leaves it unset, and the per-kind default text is used instead;
  // both open kinds share one default.
  EXPECT_EQ(build_file_dialog("main", {}).title, std::nullopt);
  EXPECT_EQ(platform::default_dialog_title(platform::FileDialogKind::open_file), "Open File");
  EXPECT_EQ(platform::default_dialog_title(platform::FileDialogKind::open_files), "Open File");
  EXPECT_EQ(platform::default_dialog_title(platform::FileDialogKind::save_file), "Save File");
  EXPECT_EQ(platform::default_dialog_title(platform::FileDialogKind::pick_folder), "Select Folder");
}

TEST(BuildSaveDialog, StartsInTheParentFolderOnlyWhenThePathIsGranted) {
  // The grant list holds one file and one folder; the first constructor argument is left empty.
  Grants grants(std::nullopt, GrantList{{"/home/u/notes/plan.txt"}, {"/home/u/docs"}});
  struct Case {
    std::optional<std::string> default_path;
    std::optional<std::string> start_folder;
    std::optional<std::string> file_name;
  };
  // A folder is shown only for an absolute path under a granted folder, or for the exact granted
  // file. docs/sub is therefore shown, while docsx is refused because matching is by whole path
  // component, and notes/other.txt is refused although notes/plan.txt is granted. Doubled and
  // trailing slashes are normalised, and any ".." refuses the folder. A path whose last part is
  // ".." or that has no name part gives no file name either.
  const Case cases[] = {
      {"/home/u/docs/new.txt", "/home/u/docs", "new.txt"},
      {"/home/u/docs/sub/deep.txt", "/home/u/docs/sub", "deep.txt"},
      {"/home/u/docs//new.txt", "/home/u/docs", "new.txt"},
      {"/home/u/notes/plan.txt", "/home/u/notes", "plan.txt"},
      // Not granted: the page learns nothing of the folder, but its name is still suggested.
      {"/home/u/secret/new.txt", std::nullopt, "new.txt"},
      {"/home/u/docsx/new.txt", std::nullopt, "new.txt"},
      {"/home/u/notes/other.txt", std::nullopt, "other.txt"},
      {"docs/new.txt", std::nullopt, "new.txt"},
      {"new.txt", std::nullopt, "new.txt"},
      {"/home/u/docs/../new.txt", std::nullopt, "new.txt"},
      {"/home/u/docs/new.txt/", "/home/u/docs", "new.txt"},
      {"/home/u/docs/..", std::nullopt, std::nullopt},
      {"/", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const DialogOpts opts{.filters = {{"Text", {"txt"}}}, .title = "Export", .default_path = c.default_path};
    const auto dialog = build_save_dialog("main", grants, opts);
    const std::string what = c.default_path.value_or("(none)");
    EXPECT_EQ(dialog.start_folder, c.start_folder) << what;
    EXPECT_EQ(dialog.file_name, c.file_name) << what;
    EXPECT_EQ(dialog.parent, "main") << what;
    EXPECT_EQ(dialog.title, "Export") << what;
    EXPECT_EQ(dialog.filters, (std::vector<FileFilter>{{"Text", {"txt"}}})) << what;
  }
}

TEST(DialogPaths, KeepsLocalPathsAndLocalFileUrlsInOrder) {
  // Kept are plain paths and file URLs whose host is empty or localhost, with percent escapes
  // decoded. Dropped are other schemes, other hosts, text that is not a URL, and names that decode
  // to invalid UTF-8 or contain a NUL byte. The survivors keep their input order.
  const std::vector<FileChoice> choices{
      FileChoice::of_url("sftp://host/home/u/remote.txt"),
      FileChoice::of_path("/home/u/b.txt"),
      FileChoice::of_url("file:///home/u/a%20b%C3%A9.txt"),
      FileChoice::of_url("https://example.org/x.txt"),
      FileChoice::of_url("file://localhost/tmp/c.txt"),
      FileChoice::of_url("file://server/share/d.txt"),
      FileChoice::of_url("file:///tmp/raw%FFbyte"),
      FileChoice::of_url("file:///tmp/nul%00byte"),
      FileChoice::of_url("not a url"),
      FileChoice::of_path("/home/u/\xFFodd"),
  };
  // A path that is not UTF-8, given as a path or in a URL, would reach the page as another name.
  const std::vector<std::string> expected{"/home/u/b.txt", "/home/u/a b\xC3\xA9.txt", "/tmp/c.txt"};
  EXPECT_EQ(dialog_paths(choices), expected);
}

TEST(DialogPaths, NothingLocalGivesAnEmptyList) {
  // Input with no local entries, or no input at all, yields an empty list rather than an error.
  EXPECT_EQ(dialog_paths({FileChoice::of_url("smb://server/x"), FileChoice::of_url("file://server/x")}),
            std::vector<std::string>{});
  EXPECT_EQ(dialog_paths({}), std::vector<std::string>{});
}

TEST(PathText, ReplacesEachInvalidSequenceWithOneReplacementCharacter) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::string r = "\xEF\xBF\xBD";
  // Valid sequences pass through unchanged, and each maximal invalid subpart becomes one
  // replacement character. A truncated three-byte sequence therefore counts once, whether at the
  // end or before "x". Bytes that can never continue a valid sequence at their position, as in the
  // surrogate, overlong and out-of-range cases, are replaced one byte each: three, two and four
  // times.
  const Case cases[] = {
      {"/home/u/\xC3\xA9t\xC3\xA9.txt", "/home/u/\xC3\xA9t\xC3\xA9.txt"},
      {"/a/\xF0\x9F\x98\x80", "/a/\xF0\x9F\x98\x80"},
      {"/a\xFF" "b", "/a" + r + "b"},
      {"/a\xE2\x82", "/a" + r},  // a truncated sequence at the end
      {"/a\xE2\x82x", "/a" + r + "x"},
      {"\xED\xA0\x80", r + r + r},  // an encoded surrogate
      {"\xC0\x80", r + r},          // an overlong encoding
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\x80\x80", r + r},
  };
  for (const auto& c : cases) EXPECT_EQ(path_text(c.bytes), c.text) << c.bytes;
}

TEST(ExtensionPattern, MatchesTheExtensionInAnyCase) {
  struct Case {
    const char* extension;
    const char* pattern;
  };
  // Each letter becomes a bracket of its lower and upper case, including a non-ASCII letter with a
  // case pair. Dots and digits stay bare. The glob metacharacters "*", "?" and "[" are each
  // bracketed alone so that they match literally.
  const Case cases[] = {
      {"txt", "*.[tT][xX][tT]"},
      {"tar.gz", "*.[tT][aA][rR].[gG][zZ]"},
      {"7z", "*.7[zZ]"},
      {"\xC3\xA9", "*.[\xC3\xA9\xC3\x89]"},
      {"a*?[", "*.[aA][*][?][[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::extension_pattern(c.extension), c.pattern) << c.extension;
}

}  // namespace
}  // namespace korrin_desktop::files
