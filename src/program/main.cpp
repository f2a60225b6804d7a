// The shell's program entry: assembles the application and runs its event loop.

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "files/launch.hpp"
#include "shell/shell_manifest.hpp"
#include "program/commands.hpp"
#include "program/setup.hpp"
#include "app/app.hpp"
#include "base/descriptor_budget.hpp"
#include "desktop/dialogs.hpp"
#include "desktop/opener.hpp"
#include "desktop/single_instance.hpp"
#include "updater/updater.hpp"
#include "desktop/window_state.hpp"
#include "protocol/app_scheme.hpp"
#include "wire/shell_names.hpp"

namespace {

using namespace korrin_desktop;

constexpr std::size_t kManifestStack = 8 * 1024 * 1024;

void* build_manifest_thread(void* out) {
  static_cast<std::optional<platform::Manifest>*>(out)->emplace(shell::build_manifest());
  return nullptr;
}

// The manifest is built on a thread of its own with a large stack, joined before the application is built.
platform::Manifest manifest_on_big_stack() {
  std::optional<platform::Manifest> manifest;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kManifestStack);
  pthread_t thread;
  if (int err = pthread_create(&thread, &attr, build_manifest_thread, &manifest); err != 0) {
    std::fprintf(stderr, "failed to spawn the manifest thread: %s\n", std::strerror(err));
    std::_Exit(1);
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!manifest) {
    std::fprintf(stderr, "the manifest thread ended without a manifest\n");
    std::_Exit(1);
  }
  return std::move(*manifest);
}

}  // namespace

int main() {
  // Before any thread or web process exists, so that all of them start with the higher limit.
  (void)platform::raise_descriptor_limit();
  platform::AppBuilder builder;
  builder.component(std::make_unique<platform::SingleInstance>(files::on_second_instance));
  builder.component(std::make_unique<platform::WindowStateComponent>(std::string(platform::kWindowStateFileName), platform::StateFlags::all,
                                                                     shell::is_main_label));
  builder.component(std::make_unique<platform::Opener>());
  builder.component(std::make_unique<platform::Dialogs>());
  builder.component(std::make_unique<platform::Updater>());
  builder.register_asynchronous_uri_scheme(std::string(platform::kAppScheme), protocol::app_scheme_handler);
  builder.commands(program::all_commands());  // a faulty table ends the program before any window opens
  builder.setup(program::setup_shell);

  auto app = builder.build(manifest_on_big_stack());
  if (!app) {
    std::fprintf(stderr, "Korrin desktop shell failed to start: %s\n", app.error().c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  return (*app)->run();
}
