#pragma once
// The build-time description of the application that the application layer needs before it can
// build the application: package information, the identifier, icons, the embedded frontend and
// the settings of the components. Its values are compiled into the program.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korrin_desktop::platform {

struct BundleIcon {
  std::string file_name;                // "32x32.png"
  std::span<const unsigned char> png;   // the file's bytes
};

// 4 bytes per pixel: red, green, blue, alpha.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

struct Manifest {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  std::string description;
  std::string package_name;
  std::vector<std::string> authors;
  std::string frontend_dir;
  std::vector<BundleIcon> bundle_icons;
  RgbaImage default_window_icon;
  // Files of the frontend folder by absolute path ("/index.html"), stored Brotli-compressed.
  std::map<std::string, std::span<const unsigned char>> frontend_assets;
  std::optional<std::string> content_security_policy;
  UpdaterSettings updater;
};

}  // namespace korrin_desktop::platform
