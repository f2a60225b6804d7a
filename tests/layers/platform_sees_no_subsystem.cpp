// Must not compile: the application layer cannot see the subsystems above it.
#include "base/fatal.hpp"
#include "files/grants.hpp"
