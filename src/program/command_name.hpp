#pragma once
// The shell's 31 commands and the matching of a page's command name against them.

#include <optional>
#include <string_view>

namespace korrin_desktop::program {

enum class Command {
  stat, info, list_dir, read_file, write_file, open_dialog, save_dialog, launch_files, close_window, windows_open,
  windows_list, control_stop, cloud_request, updates_check, windows_focus, control_start, control_reply,
  set_fullscreen, account_window, account_status, account_cancel, updates_status, control_server, account_sign_in,
  account_sign_out, updates_set_auto, windows_focus_hub, control_new_token, open_folder_dialog, account_open_device,
  control_drop_session,
};

// The command of exactly this name: bytes compared as they are, no case folding, no trimming.
// Allocates nothing: one branch on the length, then a few comparisons.
[[nodiscard]] std::optional<Command> match_command(std::string_view name);

// The name of a command, as pages send it.
[[nodiscard]] std::string_view command_name(Command command);

}  // namespace korrin_desktop::program
