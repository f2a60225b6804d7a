#pragma once
// Values for the unknown keys of the shell's record files: well-formed ones that the shell
// cannot hold, which a skipped key may carry all the same, and ones that are not JSON at all,
// which make the whole file invalid wherever they stand.
//
//   for (const auto& v : unknown_values::skipped())
//     EXPECT_EQ(parse_prefs(R"({"x":)" + v.text + R"(,"auto":false})").auto_check, false) << v.label;

#include <string>
#include <vector>

namespace korrin_desktop::testing_support::unknown_values {

struct Value {
  std::string label;
  std::string text;
};

inline std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

inline std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
  text += "0";
  text += std::string(depth, '}');
  return text;
}

// Each is one JSON value that a file may hold under a key its reader does not know.
inline std::vector<Value> skipped() {
  return {
      {"number beyond double range", "1e400"},
      {"negative number beyond double range", "[-1e400, 2]"},
      {"lone high surrogate", R"("\ud800")"},
      {"lone low surrogate inside text", R"(["a\udc00b"])"},
      {"bytes that are not UTF-8", "\"\xFF\xFE\""},
      {"name that is a lone surrogate", R"({"\ud800":1})"},
      {"arrays nested 129 deep", nested_arrays(129)},
      {"objects nested 129 deep", nested_objects(129)},
      {"arrays nested 100,000 deep", nested_arrays(100000)},
      {"mixed nesting 100,000 deep", "[" + nested_objects(50000) + "," + nested_arrays(50000) + "]"},
  };
}

// Each is text that is not one well-formed JSON value.
inline std::vector<Value> malformed() {
  return {
      {"misspelt literal", "tru"},
      {"trailing comma", "[1,]"},
      {"leading zero", "01"},
      {"short unicode escape", R"("\ud80")"},
      {"unknown escape", R"("\x")"},
      {"raw control character", "\"a\tb\""},
      {"member without value", R"({"a"})"},
      {"unclosed string", R"(["a)"},
      {"arrays 100,000 deep left open by one", std::string(100000, '[') + std::string(99999, ']')},
      {"arrays 100,000 deep with a bad end", std::string(100000, '[') + std::string(99999, ']') + "}"},
      {"bad value 129 deep", std::string(129, '[') + "-" + std::string(129, ']')},
  };
}

}  // namespace korrin_desktop::testing_support::unknown_values
