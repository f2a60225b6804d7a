/*
 * Tests allowed_cloud_path, which admits only the user call /api/v1/me, with an optional query,
 * and paths below /api/v1/sync/. It refuses changed case, relative or absolute URLs, dot segments,
 * percent-encoded slashes, backslashes or dots, fragments, spaces, control bytes and non-ASCII
 * bytes. Also tests is_header_text and header_text, which accept tabs and printable ASCII only.
 */
#include "account/cloud_path.hpp"

#include <gtest/gtest.h>

#include <string>

#include "account/header_text.hpp"

namespace korrin_desktop {
namespace {

TEST(AllowedCloudPath, OnlyTheUserCallAndTheSyncApi) {
  struct Case {
    std::string_view path;
    bool allowed;
  };
  // "/api/v1/sync" without its trailing slash is refused while "/api/v1/sync/" alone is allowed.
  // ".." is refused even inside a query, as "/api/v1/me?x=.." shows.
  const Case cases[] = {
      {"/api/v1/me", true},
      {"/api/v1/me?fields=all", true},
      {"/api/v1/me?", true},
      {"/api/v1/sync/files/a.dxf", true},
      {"/api/v1/sync/", true},
      {"/api/v1/sync/a.b/c-d_e~f?x=1&y=%20", true},
      {"/api/v1/sync/a%41b", true},
      {"/api/v1/mex", false},
      {"/api/v1/me/x", false},
      {"/api/v1/sync", false},
      {"", false},
      {"/API/v1/sync/x", false},
      {"api/v1/sync/x", false},
      {"//api/v1/sync/x", false},
      {"/api/v1/logout", false},
      {"/api/v1/device/token", false},
      {"https://evil.example/api/v1/sync/x", false},
      {"/api/v1/sync/a/../b", false},
      {"/api/v1/sync/..", false},
      {"/api/v1/me?x=..", false},
      {"/api/v1/sync/a%2Fb", false},
      {"/api/v1/sync/a%2fb", false},
      {"/api/v1/sync/a%2e%2E", false},
      {"/api/v1/sync/a%5Cb", false},
      {"/api/v1/sync/a#b", false},
      {"/api/v1/sync/a\\b", false},
      {"/api/v1/sync/a b", false},
      {"/api/v1/sync/a\tb", false},
      {"/api/v1/sync/a\nb", false},
      {"/api/v1/sync/a\x7f", false},
      {"/api/v1/sync/caf\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(account::allowed_cloud_path(c.path), c.allowed) << c.path;
}

TEST(AllowedCloudPath, AZeroByteIsNotVisible) {
  // The explicit length of 16 keeps the NUL and the "b" in the string. Built from the literal
  // alone, the string would stop at "/api/v1/sync/a", which is allowed.
  EXPECT_FALSE(account::allowed_cloud_path(std::string("/api/v1/sync/a\0b", 16)));
}

TEST(HeaderText, TabsAndPrintableAsciiOnly) {
  struct Case {
    std::string value;
    bool text;
  };
  const Case cases[] = {
      {"application/octet-stream", true},
      {"", true},
      {"a\tb", true},
      {" leading and trailing ", true},
      {"~", true},
      {"line\nbreak", false},
      {"cr\r", false},
      {"del\x7f", false},
      {"caf\xc3\xa9", false},
      {std::string("nul\0", 4), false},
      {"\x1f", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(account::is_header_text(c.value), c.text) << c.value;
    // header_text gives a value exactly when is_header_text holds for the same string.
    EXPECT_EQ(account::header_text(&c.value).has_value(), c.text) << c.value;
  }
  // A null pointer gives no value rather than being read.
  EXPECT_FALSE(account::header_text(nullptr).has_value());
}

}  // namespace
}  // namespace korrin_desktop
