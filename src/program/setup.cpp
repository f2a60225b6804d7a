/*
 * Runs the shell's start-up in order: removes leftover temporary files, finds the web root and
 * reads shell.json, registers each shared object with app.state(), starts automatic update checks
 * when enabled, delivers files named on the command line, and finally builds the main window and
 * attaches its event handler. Every state object is registered before the main window is built.
 * The helpers supply environment values, data-folder paths and the working folder.
 */
#include "program/setup.hpp"

#include <cstdlib>
#include <memory>

#include "account/account.hpp"
#include "account/device_name.hpp"
#include "control/control.hpp"
#include "files/grants.hpp"
#include "files/handed_paths.hpp"
#include "files/launch.hpp"
#include "shell/shell_manifest.hpp"
#include "shell/app_root.hpp"
#include "program/main_window.hpp"
#include "shell/shell_config.hpp"
#include "shell/shell_flags.hpp"
#include "net/http_client.hpp"
#include "fs/temp_name.hpp"
#include "app/window.hpp"
#include "protocol/site.hpp"
#include "updates/update_check.hpp"
#include "updates/updates.hpp"
#include "windows/places.hpp"
#include "windows/suite.hpp"
#include "windows/url_rules.hpp"
#include "windows/window_builder.hpp"
#include "wire/shell_names.hpp"

namespace korrin_desktop::program {
namespace {

// The inner size given to the builder; whether the window also starts maximized is decided by
// main_window_maximized.
constexpr platform::LogicalSize kMainInnerSize{1440, 900};

// nullopt separates an unset variable from one set to the empty string.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// nullopt when the app has no data folder, so the suite gets no places file path.
std::optional<std::filesystem::path> in_data_folder(const platform::App& app, std::string_view name) {
  if (!app.folders().app_data) return std::nullopt;
  return *app.folders().app_data / name;
}

// The empty path when the working folder cannot be read: relative launch paths then name nothing.
std::string working_folder() {
  std::error_code ec;
  // The error_code overload reports failure instead of throwing.
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// A shell killed while it rewrote one of its files leaves that write's temporary file behind; a
// start removes those whose writer no longer runs, before anything reads or writes the files.
void remove_leftovers(const platform::App& app) {
  // Each folder is cleaned only if it exists, and results are discarded, so a failed clean does
  // not stop start-up.
  if (const auto& data = app.folders().app_data)
    (void)platform::remove_stale_temp_files(data->string(), {platform::kGrantsFileName, platform::kPlacesFileName, platform::kUpdatesFileName});
  if (const auto& config = app.folders().app_config)
    (void)platform::remove_stale_temp_files(config->string(), {platform::kWindowStateFileName});
}

}  // namespace

std::expected<void, std::string> setup_shell(platform::App& app) {
  remove_leftovers(app);
  auto& state = app.state();
  const auto env_root = env("KORRIN_DESKTOP_ROOT");
  const auto root = shell::find_app_root(app.folders().resource, env_root);
  shell::log_app_root(app.folders().resource, env_root, root);
  const auto config_file = shell::shell_json_path(root);
  // Without a shell.json path, every setting takes ShellConfig's defaults.
  const shell::ShellConfig config = config_file ? shell::read_shell_config(*config_file) : shell::ShellConfig{};
  auto headers = protocol::site_headers(config.headers);

  auto suite = std::make_shared<windows::Suite>(root, in_data_folder(app, platform::kPlacesFileName), config.suite);
  // The paths handed to app windows live in the suite; files reaches them without knowing it.
  state.manage(std::shared_ptr<files::HandedPaths>(suite, &suite->handed_paths));
  state.manage(suite);
  state.manage(std::make_shared<protocol::Site>(protocol::Site{root, std::move(headers)}));
  state.manage(std::make_shared<control::Control>());
  state.manage(files::load_grants(app.folders().app_data));
  auto launch = std::make_shared<files::Launch>();
  state.manage(launch);
  state.manage(std::make_shared<shell::ShellConfig>(config));
  // Sign-in stays on unless shell.json gives "account" a value; an absent key means true.
  const bool sign_in = config.account.value_or(true);
  const std::string title = shell::display_name(config, app.manifest().product_name);
  state.manage(std::make_shared<account::Account>(std::string(shell::kSiteBase), app.manifest().identifier,
                                                  account::device_name(title, platform::process_env,
                                                                       account::read_hostname_file),
                                                  sign_in));
  state.manage(std::make_shared<shell::ShellFlags>(shell::ShellFlags{shell::flags_script(sign_in, config.suite)}));
  auto up = updates::load_updates(config.updates, app.folders().app_data);
  state.manage(up);
  // Started only after the updates state is registered, with app passed in.
  if (updates::auto_enabled(*up)) updates::start_auto_check(app);

  // Launch paths from the arguments are resolved against the working folder before the main window
  // exists.
  files::deliver_launch_files(*launch, app, files::launch_paths(app.args(), working_folder()));

  // True when there is no config folder, the state file cannot be read, or it has no "main" entry.
  const bool maximized = main_window_maximized(app.folders().app_config);
  auto built = windows::window_builder(app, std::string(platform::kMainLabel), windows::app_url("index.html"), title)
                   .inner_size(kMainInnerSize)
                   .maximized(maximized)
                   .build();
  // A failed window build becomes setup's own error.
  if (!built) return std::unexpected(built.error());
  // Looked up by label after building; if no window is found, the handler and popup permission are
  // skipped. The handler captures app by reference.
  if (platform::Window* main = app.get_window(platform::kMainLabel)) {
    main->on_event([&app](platform::Window&, const platform::WindowEvent& event) {
      windows::on_hub_window_event(app, event);
    });
    windows::allow_script_popups(*main);
  }
  return {};
}

}  // namespace korrin_desktop::program
