// Must not compile: the web-process extension sees the wire and nothing else of the shell.
#include "invoke_wire.hpp"
#include "net/url.hpp"
