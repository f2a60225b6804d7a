// Must not compile: the core cannot see the application layer above it.
#include "base/fatal.hpp"
#include "app/app.hpp"
