#pragma once
// The table of a program's commands: each entry names a command, where it runs and its handler.
// Subsystems declare their entries; the program puts them into one table, which matches a page's
// command name byte for byte and allocates nothing while it does. The entries are the only list
// of the commands: nothing else counts or repeats them.
//
//   constexpr CommandEntry kEntries[] = {
//       {"kr_stat", RunsOn::main_thread, stat},
//       {"kr_read_file", RunsOn::blocking_pool, read_file, platform::file_read_budget},
//   };
//   static_assert(distinct_names(kEntries));   // a name twice in one file does not compile
//   auto table = CommandTable::build({files::commands(), windows::commands()});
//   const CommandEntry* entry = table->find("kr_stat");

#include <array>
#include <cstddef>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_call.hpp"
#include "app/reply.hpp"
#include "base/descriptor_budget.hpp"

namespace korrin_desktop::platform {

enum class RunsOn {
  // At once, inside the dispatch, on the thread that delivered the call: short work under the
  // shared state's locks and on windows, or the start of a dialog that answers later.
  main_thread,
  // Straight from the main thread to the runtime's blocking pool: the command waits on files,
  // the network or the credential store.
  blocking_pool,
};

// Reads the call's arguments, runs the command and gives back its reply.
using CommandBody = CommandResult (*)(CommandCall& call);
// The budget of a command whose reply holds a descriptor open until it has gone to the page.
using SlotBudget = DescriptorBudget& (*)();

struct CommandEntry {
  std::string_view name;
  RunsOn runs_on = RunsOn::main_thread;
  CommandBody handler = nullptr;
  // Blocking-pool commands only: the command waits for a slot of this budget, holding no thread,
  // before it goes to the pool; the handler finds it in CommandCall::take_slot.
  SlotBudget budget = nullptr;
};

// Whether every name of `entries` is there once; for one table file, when it compiles.
consteval bool distinct_names(std::span<const CommandEntry> entries) {
  for (std::size_t i = 0; i < entries.size(); ++i)
    for (std::size_t j = i + 1; j < entries.size(); ++j)
      if (entries[i].name == entries[j].name) return false;
  return true;
}

class CommandTable {
 public:
  // The table of every entry of `parts`. Fails on a name that comes twice (within a part or
  // across parts), an empty name or handler, or a budget on a main-thread command.
  [[nodiscard]] static std::expected<CommandTable, std::string> build(std::span<const std::span<const CommandEntry>> parts);
  [[nodiscard]] static std::expected<CommandTable, std::string> build(
      std::initializer_list<std::span<const CommandEntry>> parts) {
    return build(std::span(parts.begin(), parts.size()));
  }

  // The entry of exactly this name: bytes compared as they are, no case folding, no trimming.
  // One branch on the length, then the names of that length; allocates nothing.
  [[nodiscard]] const CommandEntry* find(std::string_view name) const noexcept;

  // Every entry, shortest names first.
  [[nodiscard]] std::span<const CommandEntry> entries() const { return entries_; }

 private:
  struct Run {
    std::size_t begin = 0;
    std::size_t end = 0;
  };

  CommandTable() = default;

  std::vector<CommandEntry> entries_;  // sorted by name length, so one length is one run
  std::vector<Run> runs_;              // indexed by name length, up to the longest
};

}  // namespace korrin_desktop::platform
