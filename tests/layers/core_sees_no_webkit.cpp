// Must not compile: the core builds without WebKit, so none of its headers are on its path.
#include "base/fatal.hpp"
#include <webkit2/webkit2.h>
