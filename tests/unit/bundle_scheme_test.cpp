/*
 * Tests that the bundle scheme answers index.html with a built-in placeholder page, which tells
 * the user the app's files are missing, and answers any other file with 404. Also tests that
 * build_manifest carries the build's names, version and icon, with an updater that has no
 * endpoints and no key.
 */
#include "app/bundle_scheme.hpp"

#include <gtest/gtest.h>

#include <string>

#include "shell/shell_manifest.hpp"

namespace korrin_desktop {
namespace {

TEST(BundleScheme, ServesThePlaceholderPageNotTheApp) {
  const auto manifest = shell::build_manifest();
  const auto answer = platform::answer_bundle_request(manifest, {.method = "GET", .uri = "bundle://localhost/index.html"});
  EXPECT_EQ(answer.status, 200u);
  const std::string body(answer.body.begin(), answer.body.end());
  EXPECT_NE(body.find("<title>Korrin</title>"), std::string::npos);
  EXPECT_NE(body.find("The app's files are missing from this install. Please reinstall."), std::string::npos);
  EXPECT_EQ(platform::answer_bundle_request(manifest, {.method = "GET", .uri = "bundle://localhost/app.js"}).status,
            404u);
}

TEST(Manifest, CarriesTheBuildsValues) {
  const auto m = shell::build_manifest();
  EXPECT_EQ(m.product_name, "Dunmere");
  EXPECT_EQ(m.main_binary_name, "dunmere");
  EXPECT_EQ(m.version, "0.4.0");
  EXPECT_TRUE(m.identifier.ends_with(".dunmere"));
  // The icon is checked only by the byte count of its RGBA data.
  EXPECT_EQ(m.default_window_icon.rgba.size(), 4096u);
  EXPECT_TRUE(m.updater.endpoints.empty());
  EXPECT_TRUE(m.updater.pubkey.empty());
}

}  // namespace
}  // namespace korrin_desktop
