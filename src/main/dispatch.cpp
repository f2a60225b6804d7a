#include "main/dispatch.hpp"

#include "files/launch.hpp"
#include "main/command_name.hpp"
#include "main/info.hpp"
#include "main/reply.hpp"
#include "main/shell_config.hpp"
#include "windows/suite.hpp"

namespace korrin_desktop::core {

bool dispatch_command(platform::App& app, platform::InvokeRequest& request) {
  const auto command = match_command(request.name);
  if (!command) return false;
  switch (*command) {
    case Command::info:
      // Looks at no argument, so any body is accepted.
      reply(std::move(request.responder),
            kr_info(app.manifest().version, request.window, app.state().get<ShellConfig>()));
      return true;
    case Command::launch_files:
      reply(std::move(request.responder),
            nlohmann::json(files::kr_launch_files(request.window, app.state().get<windows::Suite>(),
                                                  app.state().get<files::Launch>())));
      return true;
    default:
      // A command is recognised once its body exists.
      return false;
  }
}

}  // namespace korrin_desktop::core
