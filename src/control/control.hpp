#pragma once
// Shared state of the local control server; created empty at start.

#include <mutex>

namespace korrin_desktop::control {

struct Control {
  std::mutex server_mutex;
};

}  // namespace korrin_desktop::control
