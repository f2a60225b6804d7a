#include "files/file_command_table.hpp"

#include <variant>

#include "app/forward.hpp"
#include "app/try.hpp"
#include "base/descriptor_budget.hpp"
#include "files/file_commands.hpp"
#include "files/file_dialogs.hpp"
#include "files/grants.hpp"
#include "files/handed_paths.hpp"
#include "files/launch.hpp"

namespace korrin_desktop::files {
namespace {

using namespace platform;

// The page's process reads the bytes straight from the file into the page's array.
CommandResult read_file(CommandCall& call) {
  const std::string path = KR_TRY(call.arg_text("path"));
  const OpenedFile opened = KR_TRY(kr_read_file(call.state<Grants>(), path));
  return platform::FdReply{.fd = platform::UniqueFd(opened.fd), .size = opened.size, .slot = call.take_slot()};
}

CommandResult write_file(CommandCall& call) {
  const platform::InvokeRequest& request = call.request();
  const std::string* path = request.header("x-kr-path");
  const auto* bytes = std::get_if<platform::Bytes>(&request.body);
  if (bytes == nullptr) return std::unexpected(refuse_json_body(path));
  KR_TRY(kr_write_file(call.state<Grants>(), path, {bytes->data(), bytes->size()}));
  return nlohmann::json(nullptr);
}

// On the main thread where calls arrive, so that a window's dialogs come in the order its page
// asked for them. Each answers from its dialog's own callback: no thread waits for the person.
template <auto Body>
CommandResult dialog(CommandCall& call) {
  const nlohmann::json* value = KR_TRY(call.arg_value("opts"));
  auto opts = read_dialog_opts(*value);
  if (!opts) return std::unexpected(call.invalid_arg("opts", opts.error()));
  Body(call.app(), call.window(), call.state<Grants>(), *opts,
       [responder = call.take_responder()](std::expected<nlohmann::json, std::string> result) mutable {
         send_reply(std::move(responder), std::move(result));
       });
  return platform::AnswersLater{};
}

CommandResult launch_files(CommandCall& call) {
  return nlohmann::json(kr_launch_files(call.window(), call.state<HandedPaths>(), call.state<Launch>()));
}

constexpr CommandEntry kCommands[] = {
    // Reads take a slot of their own budget first: a burst beyond it waits its turn instead of
    // running out of descriptors, and no waiting read holds a thread.
    {"kr_read_file", RunsOn::blocking_pool, read_file, platform::file_read_budget},
    {"kr_write_file", RunsOn::blocking_pool, write_file},
    {"kr_stat", RunsOn::main_thread, forward<kr_stat, State<Grants>, Text<"path">>},
    {"kr_list_dir", RunsOn::main_thread, forward<kr_list_dir, State<Grants>, Text<"path">>},
    {"kr_open_dialog", RunsOn::main_thread, dialog<kr_open_dialog>},
    {"kr_save_dialog", RunsOn::main_thread, dialog<kr_save_dialog>},
    {"kr_open_folder_dialog", RunsOn::main_thread, dialog<kr_open_folder_dialog>},
    {"kr_launch_files", RunsOn::main_thread, launch_files},
};
static_assert(distinct_names(kCommands));

}  // namespace

std::span<const platform::CommandEntry> commands() { return kCommands; }

}  // namespace korrin_desktop::files
