/*
 * Prints the text as one line on standard error, flushes it, then aborts without unwinding.
 */
#include "base/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace korrin_desktop::platform {

void fatal(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace korrin_desktop::platform
