/*
 * Maps between the command names pages send and the Command enum through one constexpr table
 * sorted by name length. match_command drops a name whose length lies outside the table's range,
 * then compares it only against the run of entries of that same length, found at compile time in
 * kRuns. command_name goes the other way by scanning the whole table. The static asserts keep the
 * sort order and entry count that the lookup depends on.
 */
#include "program/command_name.hpp"

#include <array>
#include <utility>

namespace korrin_desktop::program {
namespace {

using Entry = std::pair<std::string_view, Command>;

// Entries must keep non-decreasing name length, as sorted_by_length checks, and adding a command
// means updating the count assert below.
constexpr std::array kCommands = {
    Entry{"kr_stat", Command::stat},
    Entry{"kr_info", Command::info},
    Entry{"kr_list_dir", Command::list_dir},
    Entry{"kr_read_file", Command::read_file},
    Entry{"kr_write_file", Command::write_file},
    Entry{"kr_open_dialog", Command::open_dialog},
    Entry{"kr_save_dialog", Command::save_dialog},
    Entry{"kr_launch_files", Command::launch_files},
    Entry{"kr_close_window", Command::close_window},
    Entry{"kr_windows_open", Command::windows_open},
    Entry{"kr_windows_list", Command::windows_list},
    Entry{"kr_control_stop", Command::control_stop},
    Entry{"kr_cloud_request", Command::cloud_request},
    Entry{"kr_updates_check", Command::updates_check},
    Entry{"kr_windows_focus", Command::windows_focus},
    Entry{"kr_control_start", Command::control_start},
    Entry{"kr_control_reply", Command::control_reply},
    Entry{"kr_set_fullscreen", Command::set_fullscreen},
    Entry{"kr_account_window", Command::account_window},
    Entry{"kr_account_status", Command::account_status},
    Entry{"kr_account_cancel", Command::account_cancel},
    Entry{"kr_updates_status", Command::updates_status},
    Entry{"kr_control_server", Command::control_server},
    Entry{"kr_account_sign_in", Command::account_sign_in},
    Entry{"kr_account_sign_out", Command::account_sign_out},
    Entry{"kr_updates_set_auto", Command::updates_set_auto},
    Entry{"kr_windows_focus_hub", Command::windows_focus_hub},
    Entry{"kr_control_new_token", Command::control_new_token},
    Entry{"kr_open_folder_dialog", Command::open_folder_dialog},
    Entry{"kr_account_open_device", Command::account_open_device},
    Entry{"kr_control_drop_session", Command::control_drop_session},
};

// The two 7-byte names are "kr_stat" and "kr_info", and the 23-byte one is
// "kr_control_drop_session". kLongest must cover the longest name, since kRuns is indexed by name
// length.
constexpr std::size_t kShortest = 7;
constexpr std::size_t kLongest = 23;

// The table is sorted by length, so the names of one length form one run of it; the run of each
// length is found at compile time.
struct Run {
  // A half-open index range [begin, end); begin == end, as in the zero-initialized state, marks a
  // length with no names.
  std::size_t begin = 0;
  std::size_t end = 0;
};

constexpr std::array<Run, kLongest + 1> kRuns = [] {
  std::array<Run, kLongest + 1> runs{};
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    auto& run = runs[kCommands[i].first.size()];
    // Only the first entry of a length sets begin; sorting keeps later ones of that length
    // contiguous, so end just advances. The 7-byte names at indices 0 and 1 give kRuns[7] = {0,
    // 2}.
    if (run.begin == run.end) run.begin = i;
    run.end = i + 1;
  }
  return runs;
}();

// An unsorted table would split one length over two runs, and kRuns would keep only the later one.
constexpr bool sorted_by_length() {
  for (std::size_t i = 1; i < kCommands.size(); ++i)
    if (kCommands[i - 1].first.size() > kCommands[i].first.size()) return false;
  return true;
}
static_assert(sorted_by_length());
static_assert(kCommands.size() == 31);

}  // namespace

std::optional<Command> match_command(std::string_view name) {
  // Keeps the kRuns index in range; an empty name also ends here.
  if (name.size() < kShortest || name.size() > kLongest) return std::nullopt;
  // For "kr_info", length 7 gives run {0, 2}, so at most two comparisons.
  const Run run = kRuns[name.size()];
  for (std::size_t i = run.begin; i < run.end; ++i)
    if (kCommands[i].first == name) return kCommands[i].second;
  return std::nullopt;
}

// A linear scan, returning an empty view for a value that matches no entry.
std::string_view command_name(Command command) {
  for (const auto& [name, c] : kCommands)
    if (c == command) return name;
  return {};
}

}  // namespace korrin_desktop::program
