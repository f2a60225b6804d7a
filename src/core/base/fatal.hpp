#pragma once
// Ends the process at once, without unwinding, for states the code treats as impossible.
//
//   if (!state) korrin_desktop::platform::fatal("shared state ShellFlags is missing");

#include <string_view>

namespace korrin_desktop::platform {

[[noreturn]] void fatal(std::string_view text);

}  // namespace korrin_desktop::platform
