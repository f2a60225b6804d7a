#include "updater/package_label.hpp"

namespace korrin_desktop::platform {

std::string package_label(std::string_view program, std::string_view version, std::string_view platform) {
  std::string label(program);
  label += ' ';
  label += version;
  label += ' ';
  label += platform;
  return label;
}

std::expected<void, std::string> check_package_label(std::string_view trusted_comment, std::string_view label) {
  if (trusted_comment == label) return {};
  // The comment is shown as signed, but never with a control byte of its own.
  std::string shown;
  for (const char c : trusted_comment.substr(0, 200))
    shown += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  return std::unexpected("the package is signed as \"" + shown + "\", not as the offered \"" + std::string(label) +
                         "\"");
}

}  // namespace korrin_desktop::platform
