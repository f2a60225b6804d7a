#pragma once
// The build-time description of the application that the application layer needs before it can
// build the application: the names, the version, the identifier, the window icon, the embedded
// frontend and the updater's settings. Its values are compiled into the program.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace korrin_desktop::platform {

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
  RgbaImage default_window_icon;
  // Files of the frontend folder by absolute path ("/index.html"), stored Brotli-compressed.
  std::map<std::string, std::span<const unsigned char>> frontend_assets;
  UpdaterSettings updater;
};

}  // namespace korrin_desktop::platform
