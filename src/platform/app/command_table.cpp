/*
 * Builds one command table from the subsystems' parts, checking each entry and refusing repeated
 * names. The entries are then sorted by name length so that each length is one contiguous run, and
 * runs_ maps a length to its run; find compares only the names of the asked length.
 */
#include "app/command_table.hpp"

#include <algorithm>

namespace korrin_desktop::platform {
namespace {

std::expected<void, std::string> check_entry(const CommandEntry& entry) {
  if (entry.name.empty()) return std::unexpected("a command without a name");
  if (entry.handler == nullptr) return std::unexpected("command " + std::string(entry.name) + " has no handler");
  if (entry.budget != nullptr && entry.runs_on != RunsOn::blocking_pool)
    return std::unexpected("command " + std::string(entry.name) + " takes a descriptor slot on the main thread");
  return {};
}

}  // namespace

std::expected<CommandTable, std::string> CommandTable::build(std::span<const std::span<const CommandEntry>> parts) {
  CommandTable table;
  for (const auto part : parts) {
    for (const CommandEntry& entry : part) {
      if (auto checked = check_entry(entry); !checked) return std::unexpected(checked.error());
      // A linear scan over the entries kept so far, so the build is quadratic in the number of
      // entries.
      const bool taken = std::ranges::any_of(table.entries_, [&](const auto& e) { return e.name == entry.name; });
      if (taken) return std::unexpected("command " + std::string(entry.name) + " is declared twice");
      table.entries_.push_back(entry);
    }
  }
  // Stable, so names of one length keep their declared order: "a", "bb", "cc", "d" become a, d,
  // bb, cc, with runs_[1] = {0,2} and runs_[2] = {2,4}.
  std::ranges::stable_sort(table.entries_, {}, [](const CommandEntry& e) { return e.name.size(); });
  const std::size_t longest = table.entries_.empty() ? 0 : table.entries_.back().name.size();
  table.runs_.resize(longest + 1);
  for (std::size_t i = 0; i < table.entries_.size(); ++i) {
    Run& run = table.runs_[table.entries_[i].name.size()];
    // A length with no names keeps {0,0}, an empty run, so find needs no special case for it.
    if (run.begin == run.end) run.begin = i;
    run.end = i + 1;
  }
  return table;
}

const CommandEntry* CommandTable::find(std::string_view name) const noexcept {
  // Guards the index: a name longer than every entry's has no run.
  if (name.size() >= runs_.size()) return nullptr;
  const Run run = runs_[name.size()];
  for (std::size_t i = run.begin; i < run.end; ++i)
    if (entries_[i].name == name) return &entries_[i];
  return nullptr;
}

}  // namespace korrin_desktop::platform
