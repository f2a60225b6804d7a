/*
 * Tests path_components, which splits a path on slashes into PathComponent values holding each
 * piece's text and end offset, and tests path_file_name and path_parent, which skip empty and "."
 * pieces the same way. ".." is kept as an ordinary component, and LeadingDot::keep keeps one
 * leading "." of a relative path.
 */
#include "fs/path_components.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korrin_desktop::platform {
namespace {

// Only the text is kept, so cases compare pieces and not their offsets.
std::vector<std::string> texts(const std::vector<PathComponent>& parts) {
  std::vector<std::string> out;
  for (const auto& part : parts) out.emplace_back(part.text);
  return out;
}

TEST(PathComponents, SkipEmptyAndDotPiecesAndKeepALeadingDotOnlyWhenAsked) {
  struct Case {
    std::string path;
    std::vector<std::string> dropped;  // LeadingDot::drop
    std::vector<std::string> kept;     // LeadingDot::keep
  };
  // "././a" keeps a single "." and "/./a" keeps none, because the dot is kept only when it leads a
  // relative path.
  const std::vector<Case> cases = {
      {"/home/u/notes.txt", {"home", "u", "notes.txt"}, {"home", "u", "notes.txt"}},
      {"//p/./a.txt/", {"p", "a.txt"}, {"p", "a.txt"}},
      {"/p/../a", {"p", "..", "a"}, {"p", "..", "a"}},
      {"./a", {"a"}, {".", "a"}},
      {"././a", {"a"}, {".", "a"}},
      {"a/./b", {"a", "b"}, {"a", "b"}},
      {"/./a", {"a"}, {"a"}},
      {".", {}, {"."}},
      {"/", {}, {}},
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(texts(path_components(c.path)), c.dropped) << "path: " << c.path;
    EXPECT_EQ(texts(path_components(c.path, LeadingDot::keep)), c.kept) << "path: " << c.path;
  }
}

TEST(PathComponents, EachComponentKnowsWhereItEnds) {
  const std::string path = "/ab//c/./d";
  const auto parts = path_components(path);
  ASSERT_EQ(parts.size(), 3u);
  // end is the offset just past the piece, counted from the start of the whole path: 3, 6 and 10
  // for "/ab//c/./d".
  EXPECT_EQ(path.substr(0, parts[0].end), "/ab");
  EXPECT_EQ(path.substr(0, parts[1].end), "/ab//c");
  EXPECT_EQ(path.substr(0, parts[2].end), path);
}

struct FileNameCase {
  std::string path;
  std::optional<std::string> file_name;
  std::optional<std::string> parent;
};

void expect_file_names_and_parents(const std::vector<FileNameCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(path_file_name(c.path), c.file_name) << "path: " << c.path;
    EXPECT_EQ(path_parent(c.path), c.parent) << "path: " << c.path;
  }
}

TEST(PathComponents, FileNameAndParentSkipEmptyAndDotComponents) {
  // The parent is the path's own text up to the piece before the file name, so "/p//a.txt/" gives
  // "/p" and a name at the root gives "/"; "/p/.." has no file name but still has a parent.
  expect_file_names_and_parents({
      {"/p/a.txt", "a.txt", "/p"},
      {"/p/./a.txt", "a.txt", "/p"},
      {"/p//a.txt/", "a.txt", "/p"},
      {"/a.txt", "a.txt", "/"},
      {"//a.txt", "a.txt", "/"},
      {"/p/a.txt/.", "a.txt", "/p"},
      {"/p/..", std::nullopt, "/p"},
      {"/", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  });
}

TEST(PathComponents, FileNameAndParentOfRelativePaths) {
  // A relative path with nothing before its name has "" as parent, while "/." has none; "./a.txt"
  // keeps "." as its parent.
  expect_file_names_and_parents({
      {"a.txt", "a.txt", ""},
      {"./a.txt", "a.txt", "."},
      {"q/a.txt", "a.txt", "q"},
      {".", std::nullopt, ""},
      {"..", std::nullopt, ""},
      {"/p/..", std::nullopt, "/p"},
      {"/.", std::nullopt, std::nullopt},
  });
}

}  // namespace
}  // namespace korrin_desktop::platform
