/*
 * Defines the version, and the User-Agent built from it, both from KORRIN_VERSION.
 */
#include "shell/version.hpp"

#include <string>

#include "net/user_agent.hpp"

namespace korrin_desktop::shell {
namespace {

const std::string kUserAgentText = platform::user_agent(KORRIN_VERSION);

}  // namespace

const std::string_view kVersion = KORRIN_VERSION;
const std::string_view kUserAgent = kUserAgentText;

}  // namespace korrin_desktop::shell
