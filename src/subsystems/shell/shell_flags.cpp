/*
 * Builds the one-line script that sets a frozen window.__krShellFlags object holding the account
 * and suite booleans.
 */
#include "shell/shell_flags.hpp"

namespace korrin_desktop::shell {

std::string flags_script(bool account, bool suite) {
  return std::string("window.__krShellFlags=Object.freeze({account:") + (account ? "true" : "false") +
         ",suite:" + (suite ? "true" : "false") + "});";
}

}  // namespace korrin_desktop::shell
