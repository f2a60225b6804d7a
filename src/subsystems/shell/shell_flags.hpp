#pragma once
// The flags script: one line that tells the page which optional services this build has.

#include <string>

namespace korrin_desktop::shell {

struct ShellFlags {
  std::string script;
};

[[nodiscard]] std::string flags_script(bool account, bool suite);

}  // namespace korrin_desktop::shell
