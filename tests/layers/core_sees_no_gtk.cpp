// Must not compile: the core builds without GTK, so none of its headers are on its path.
#include "base/fatal.hpp"
#include <gtk/gtk.h>
