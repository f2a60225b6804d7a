#include "desktop/single_instance.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/log.hpp"

namespace korrin_desktop::platform {

void SingleInstance::start(App& app) {
  GApplication* gapp = G_APPLICATION(app.gtk_application());
  GError* error = nullptr;
  if (!g_application_register(gapp, nullptr, &error)) {
    // The bus is there but the name could not be had; run on our own rather than not at all.
    g_error_free(error);
    g_application_set_flags(gapp, static_cast<GApplicationFlags>(g_application_get_flags(gapp) | G_APPLICATION_NON_UNIQUE));
    return;
  }
  if (!g_application_get_is_remote(gapp)) {
    app.set_second_start_handler(on_second_start_);
    return;
  }
  // Another process owns the name: g_application_run sends it our command line and working
  // folder and returns the status that process answered with.
  std::vector<std::string> args = app.args();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int status = g_application_run(gapp, static_cast<int>(args.size()), argv.data());
  log_debug("handed the start over to the running shell, which answered " + std::to_string(status));
  std::fflush(stdout);
  std::_Exit(status);
}

}  // namespace korrin_desktop::platform
