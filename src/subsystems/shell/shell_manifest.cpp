/*
 * Fills the platform manifest from compiled-in constants, the embedded index page and an embedded
 * 32 × 32 PNG icon. The icon is decoded through gdk-pixbuf into tightly packed RGBA rows; a decode
 * failure or a wrong shape ends the program. The file also tells the main window's label apart
 * from every other.
 */
#include "shell/shell_manifest.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <span>

#include "base/fatal.hpp"
#include "shell/version.hpp"
#include "wire/shell_names.hpp"

namespace korrin_desktop::embedded {
extern const std::span<const unsigned char> icon_32x32;
extern const std::span<const unsigned char> frontend_index_html;
}  // namespace korrin_desktop::embedded

namespace korrin_desktop::shell {
namespace {

// The default window icon is the first bundle icon, as 32 × 32 straight RGBA.
platform::RgbaImage decode_icon(std::span<const unsigned char> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr || !gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) ||
      !gdk_pixbuf_loader_close(loader, nullptr))
    platform::fatal("the built-in window icon cannot be decoded");
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  // Together these checks give four bytes per pixel, so the first 128 bytes of each row are the
  // pixel data.
  if (gdk_pixbuf_get_width(pixbuf) != 32 || gdk_pixbuf_get_height(pixbuf) != 32 || !gdk_pixbuf_get_has_alpha(pixbuf) ||
      gdk_pixbuf_get_bits_per_sample(pixbuf) != 8)
    platform::fatal("the built-in window icon is not 32 x 32 RGBA");
  platform::RgbaImage image{.width = 32, .height = 32, .rgba = {}};
  image.rgba.reserve(32 * 32 * 4);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  // Rows are copied one at a time because the rowstride may exceed 32 × 4 bytes. The padding is
  // left out, giving 4096 bytes in all.
  for (int row = 0; row < 32; ++row) image.rgba.insert(image.rgba.end(), pixels + row * stride, pixels + row * stride + 32 * 4);
  // Freed only after the copy, since the pixbuf read above belongs to the loader.
  g_object_unref(loader);
  return image;
}

}  // namespace

platform::Manifest build_manifest() {
  platform::Manifest m;
  m.product_name = kProductName;
  m.main_binary_name = kProgramName;
  m.version = kVersion;
  m.identifier = kIdentifier;
  m.default_window_icon = decode_icon(embedded::icon_32x32);
  m.frontend_assets = {{"/index.html", embedded::frontend_index_html}};
  m.updater = platform::UpdaterSettings{.endpoints = {}, .pubkey = ""};
  return m;
}

bool is_main_label(std::string_view label) { return label == platform::kMainLabel; }

}  // namespace korrin_desktop::shell
