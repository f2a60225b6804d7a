#include "shell/version.hpp"

namespace korrin_desktop::shell {

const std::string_view kVersion = KORRIN_VERSION;
const std::string_view kUserAgent = "Korrin-desktop/" KORRIN_VERSION;

}  // namespace korrin_desktop::shell
