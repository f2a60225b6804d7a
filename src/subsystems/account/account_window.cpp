#include "account/account_window.hpp"

#include <string_view>

#include "account/account.hpp"
#include "account/site_settings.hpp"
#include "base/main_thread.hpp"
#include "app/window.hpp"
#include "shell/bridge_script.hpp"
#include "shell/shell_flags.hpp"
#include "windows/url_rules.hpp"
#include "wire/shell_names.hpp"

namespace korrin_desktop::account {
namespace {

using platform::kMainLabel;
constexpr std::string_view kLabel = platform::kAccountLabel;
constexpr std::string_view kSignInPage = ".shell/account.html";
constexpr platform::LogicalSize kSize{460, 520};

}  // namespace

std::expected<nlohmann::json, std::string> kr_account_window(platform::App& app) {
  platform::assert_main_thread();
  if (!app.state().get<Account>().enabled) return std::unexpected(std::string(kSignInOff));
  if (platform::Window* open = app.get_window(kLabel)) {
    open->unminimize();
    open->set_focus();
    return nullptr;
  }

  // Not from the window builder: the sign-in page needs none of the app windows' page handlers,
  // and its fixed size is not the app windows' minimum.
  platform::WindowBuilder builder(app, std::string(kLabel), windows::app_url(kSignInPage).href());
  builder.title("Sign in to " + std::string(kSiteHost));
  builder.initialization_script(app.state().get<shell::ShellFlags>().script);
  shell::add_bridge_script(builder);
  // Only the shell's own page reaches the commands, whatever the window comes to show.
  builder.commands_from(windows::is_app_document);
  builder.inner_size(kSize).resizable(false).center();
  if (app.get_window(kMainLabel) != nullptr) builder.parent(std::string(kMainLabel));
  auto built = builder.build();
  if (!built) return std::unexpected(built.error());
  return nullptr;
}

}  // namespace korrin_desktop::account
