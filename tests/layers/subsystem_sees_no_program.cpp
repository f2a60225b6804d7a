// Must not compile: a subsystem cannot see the program's top.
#include "files/grants.hpp"
#include "program/setup.hpp"
