/*
 * unpack_package ignores both descriptors and always answers with an error text.
 */
#include "platform/package_reader.hpp"

namespace korrin_desktop::platform {

std::expected<UnpackStats, std::string> unpack_package(int, int) { return std::unexpected("not available yet"); }

}  // namespace korrin_desktop::platform
