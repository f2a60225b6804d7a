#include "program/dispatch.hpp"

#include "control/control.hpp"
#include "control/control_commands.hpp"
#include "account/account.hpp"
#include "account/account_window.hpp"
#include "account/cloud_request.hpp"
#include "account/device_sign_in.hpp"
#include "files/file_commands.hpp"
#include "files/file_dialogs.hpp"
#include "files/grants.hpp"
#include "files/launch.hpp"
#include "app/command_args.hpp"
#include "program/command_name.hpp"
#include "shell/info.hpp"
#include "app/reply.hpp"
#include "shell/shell_config.hpp"
#include "base/descriptor_budget.hpp"
#include "base/runtime.hpp"
#include "updates/update_check.hpp"
#include "updates/updates.hpp"
#include "windows/suite.hpp"
#include "windows/suite_commands.hpp"

namespace korrin_desktop::program {
namespace {

// Moves the whole request into a task of the runtime; the task's handle is not kept. The body
// reads its arguments there and runs its blocking part on the blocking pool.
template <class Body>
void spawn_command_task(platform::App& app, platform::InvokeRequest& request, Body body) {
  platform::Runtime::get().spawn([&app, request = std::move(request), body = std::move(body)]() mutable {
    body(app, std::move(request));
  });
}

// Runs `work` on the blocking pool with the request, which it then answers.
template <class Work>
void on_blocking_pool(platform::InvokeRequest request, Work work) {
  platform::Runtime::get().spawn_blocking(
      [request = std::move(request), work = std::move(work)]() mutable { work(request); });
}

// Each read's answer holds its file open until the descriptor has gone to the page, so reads take
// a slot of their own budget first: a burst beyond it waits its turn instead of running out of
// descriptors, and no waiting read holds a thread.
platform::DescriptorBudget& read_budget() {
  static auto* budget = new platform::DescriptorBudget(platform::descriptor_share());
  return *budget;
}

void read_file(platform::App& app, platform::InvokeRequest request) {
  auto path = arg_text(request.body, "kr_read_file", "path");
  if (!path) return std::move(request.responder).reject(path.error());
  read_budget().acquire([&app, request = std::move(request), path = std::move(*path)](auto slot) mutable {
    on_blocking_pool(std::move(request), [&app, path = std::move(path), slot = std::move(slot)](
                                             platform::InvokeRequest& req) mutable {
      auto opened = files::kr_read_file(app.state().get<files::Grants>(), path);
      if (!opened) return std::move(req.responder).reject(opened.error());
      // The page's process reads the bytes straight from the file into the page's array.
      std::move(req.responder).resolve_fd(opened->fd, 0, opened->size, std::move(slot));
    });
  });
}

void write_file(platform::App& app, platform::InvokeRequest request) {
  on_blocking_pool(std::move(request), [&app](platform::InvokeRequest& req) {
    const std::string* path = req.header("x-kr-path");
    const auto* bytes = std::get_if<platform::Bytes>(&req.body);
    if (bytes == nullptr) return std::move(req.responder).reject(files::refuse_json_body(path));
    auto written = files::kr_write_file(app.state().get<files::Grants>(), path, {bytes->data(), bytes->size()});
    if (!written) return std::move(req.responder).reject(written.error());
    std::move(req.responder).resolve_json("null");
  });
}

// The three dialog commands, on the main thread where calls arrive, so that a window's dialogs
// come in the order its page asked for them. Each answers from its dialog's own callback: no
// thread waits for the person.
void dialog(platform::App& app, platform::InvokeRequest& request, Command command) {
  const auto name = command_name(command);
  auto value = arg_value(request.body, name, "opts");
  if (!value) return std::move(request.responder).reject(value.error());
  auto opts = files::read_dialog_opts(**value);
  if (!opts) return std::move(request.responder).reject(platform::invalid_args("opts", name, opts.error()));
  auto body = command == Command::open_dialog   ? files::kr_open_dialog
              : command == Command::save_dialog ? files::kr_save_dialog
                                                : files::kr_open_folder_dialog;
  body(app, request.window, app.state().get<files::Grants>(), *opts,
       [responder = std::move(request.responder)](const auto& result) mutable { reply(std::move(responder), result); });
}

// The synchronous file commands with one `path` argument.
template <class Body>
void path_command(platform::App& app, platform::InvokeRequest& request, std::string_view name, Body body) {
  auto path = arg_text(request.body, name, "path");
  if (!path) return std::move(request.responder).reject(path.error());
  reply_record(std::move(request.responder), body(app.state().get<files::Grants>(), *path));
}

void windows_open(platform::App& app, platform::InvokeRequest& request) {
  auto value = arg_value(request.body, "kr_windows_open", "args");
  if (!value) return std::move(request.responder).reject(value.error());
  auto args = windows::read_open_args(**value);
  if (!args) return std::move(request.responder).reject(platform::invalid_args("args", "kr_windows_open", args.error()));
  reply_record(std::move(request.responder),
               windows::kr_windows_open(app, request.window, app.state().get<windows::Suite>(),
                                        app.state().get<files::Grants>(), *args));
}

void updates_set_auto(platform::App& app, platform::InvokeRequest& request) {
  auto on = arg_bool(request.body, "kr_updates_set_auto", "on");
  if (!on) return std::move(request.responder).reject(on.error());
  reply_record(std::move(request.responder), updates::kr_updates_set_auto(app.state().get<updates::Updates>(), *on));
}

void windows_focus(platform::App& app, platform::InvokeRequest& request) {
  auto id = arg_text(request.body, "kr_windows_focus", "id");
  if (!id) return std::move(request.responder).reject(id.error());
  reply(std::move(request.responder), windows::kr_windows_focus(app, app.state().get<windows::Suite>(), *id));
}

void control_drop_session(platform::App& app, platform::InvokeRequest& request) {
  auto id = arg_text(request.body, "kr_control_drop_session", "id");
  if (!id) return std::move(request.responder).reject(id.error());
  reply(std::move(request.responder),
        control::kr_control_drop_session(request.window, app.state().get<windows::Suite>(),
                                         app.state().get<control::Control>(), *id));
}

void control_reply(platform::App& app, platform::InvokeRequest& request) {
  constexpr std::string_view kName = "kr_control_reply";
  auto id = arg_u64(request.body, kName, "id");
  if (!id) return std::move(request.responder).reject(id.error());
  auto answer = arg_optional(request.body, kName, "answer");
  if (!answer) return std::move(request.responder).reject(answer.error());
  auto missing = arg_optional_bool(request.body, kName, "missing");
  if (!missing) return std::move(request.responder).reject(missing.error());
  reply(std::move(request.responder), control::kr_control_reply(request.window, app.state().get<control::Control>(),
                                                                *id, std::move(*answer), *missing));
}

// The site's call may take up to its 60-second limit, so it waits on the blocking pool. The page's
// process reads the reply frame straight from its sealed memory file.
void cloud_request(platform::App& app, platform::InvokeRequest request) {
  on_blocking_pool(std::move(request), [&app](platform::InvokeRequest& req) {
    auto frame = account::kr_cloud_request(app, app.state().get<account::Account>(), req);
    if (!frame) return std::move(req.responder).reject(frame.error());
    std::move(req.responder).resolve_fd(frame->fd.release(), 0, frame->size);
  });
}

void set_fullscreen(platform::App& app, platform::InvokeRequest& request) {
  auto on = arg_bool(request.body, "kr_set_fullscreen", "on");
  if (!on) return std::move(request.responder).reject(on.error());
  reply(std::move(request.responder), windows::kr_set_fullscreen(app, request.window, *on));
}

// The account commands: each blocks on the site and the credential store, so on the blocking pool.
void account_command(platform::App& app, platform::InvokeRequest request, Command command) {
  on_blocking_pool(std::move(request), [&app, command](platform::InvokeRequest& req) {
    auto& acct = app.state().get<account::Account>();
    if (command == Command::account_open_device) {
      auto opened = account::kr_account_open_device(acct, app);
      if (!opened) return std::move(req.responder).reject(opened.error());
      return std::move(req.responder).resolve_json("null");
    }
    auto body = command == Command::account_status    ? account::kr_account_status
                : command == Command::account_sign_in ? account::kr_account_sign_in
                : command == Command::account_cancel  ? account::kr_account_cancel
                                                      : account::kr_account_sign_out;
    auto status = body(acct, app);
    if (!status) return std::move(req.responder).reject(status.error());
    std::move(req.responder).resolve_json(account::status_json(*status));
  });
}

}  // namespace

bool dispatch_command(platform::App& app, platform::InvokeRequest& request) {
  const auto command = match_command(request.name);
  if (!command) return false;
  switch (*command) {
    case Command::info:
      // Looks at no argument, so any body is accepted.
      reply(std::move(request.responder),
            shell::kr_info(app.manifest().version, request.window, app.state().get<shell::ShellConfig>()));
      return true;
    case Command::read_file:
      spawn_command_task(app, request, read_file);
      return true;
    case Command::write_file:
      spawn_command_task(app, request, write_file);
      return true;
    case Command::open_dialog:
    case Command::save_dialog:
    case Command::open_folder_dialog:
      dialog(app, request, *command);
      return true;
    case Command::stat:
      path_command(app, request, "kr_stat", files::kr_stat);
      return true;
    case Command::list_dir:
      path_command(app, request, "kr_list_dir", files::kr_list_dir);
      return true;
    case Command::launch_files:
      reply(std::move(request.responder),
            nlohmann::json(files::kr_launch_files(request.window, app.state().get<windows::Suite>(),
                                                  app.state().get<files::Launch>())));
      return true;
    case Command::windows_open:
      windows_open(app, request);
      return true;
    case Command::windows_list:
      reply_record(std::move(request.responder), windows::kr_windows_list(app, app.state().get<windows::Suite>()));
      return true;
    case Command::windows_focus:
      windows_focus(app, request);
      return true;
    case Command::windows_focus_hub:
      reply(std::move(request.responder), windows::kr_windows_focus_hub(app, app.state().get<windows::Suite>()));
      return true;
    case Command::close_window:
      reply(std::move(request.responder), windows::kr_close_window(app, request.window));
      return true;
    case Command::set_fullscreen:
      set_fullscreen(app, request);
      return true;
    case Command::control_start:
      reply_record(std::move(request.responder),
                   control::kr_control_start(app, request.window, app.state().get<windows::Suite>(),
                                             app.state().get<control::Control>()));
      return true;
    case Command::control_stop:
      reply(std::move(request.responder),
            control::kr_control_stop(request.window, app.state().get<windows::Suite>(),
                                     app.state().get<control::Control>()));
      return true;
    case Command::control_server:
      reply_record(std::move(request.responder),
                   control::kr_control_server(request.window, app.state().get<windows::Suite>(),
                                              app.state().get<control::Control>()));
      return true;
    case Command::control_new_token:
      reply(std::move(request.responder),
            control::kr_control_new_token(request.window, app.state().get<windows::Suite>(),
                                          app.state().get<control::Control>()));
      return true;
    case Command::control_drop_session:
      control_drop_session(app, request);
      return true;
    case Command::control_reply:
      control_reply(app, request);
      return true;

    // Sign-in and the account status.
    case Command::account_status:
    case Command::account_sign_in:
    case Command::account_cancel:
    case Command::account_sign_out:
    case Command::account_open_device:
      spawn_command_task(app, request, [command = *command](platform::App& a, platform::InvokeRequest r) {
        account_command(a, std::move(r), command);
      });
      return true;

    // The sign-in window and the cloud proxy.
    case Command::account_window:
      reply(std::move(request.responder), account::kr_account_window(app));
      return true;
    case Command::cloud_request:
      spawn_command_task(app, request, cloud_request);
      return true;

    // Updates.
    case Command::updates_status:
      reply_record(std::move(request.responder), updates::kr_updates_status(app.state().get<updates::Updates>()));
      return true;
    case Command::updates_set_auto:
      updates_set_auto(app, request);
      return true;
    case Command::updates_check:
      // Looks at no argument; the check answers when it ends, or never when it restarts the shell.
      spawn_command_task(app, request, [](platform::App& a, platform::InvokeRequest r) {
        updates::kr_updates_check(a, std::move(r.responder));
      });
      return true;
    default:
      // A command is recognised once its body exists.
      return false;
  }
}

}  // namespace korrin_desktop::program
