#pragma once
// The names of the temporary files that atomic writes put beside their targets, and the removal
// of those that a writer which no longer runs left behind (a crash, a kill, a power cut).
//
//   auto name = temp_file_name("notes.txt", ::getpid(), nanos, 0);  // ".notes.txt.kr-4242-123.tmp"
//   remove_stale_temp_files("/home/u", {"notes.txt"});              // writers that are gone
//
// A name carries the writing process's id, so a leftover is told apart from a write in progress
// without any record beside it; nothing that does not have the exact form is ever removed.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace korrin_desktop::platform {

// Gives the temporary file's name (no folder) for a file name and an attempt number; attempt 0
// is the first try. Tests substitute a source to plant files at the names a writer will try.
using TempNameSource = std::function<std::string(std::string_view file_name, int attempt)>;

// "." + stem + ".kr-" + process id + "-" + nanoseconds + ".tmp"; a later attempt, made only when
// the name is taken, adds "-" and the attempt number after the nanoseconds. The stem is the file
// name itself; a name too long to fit in a file name with that suffix keeps a prefix of itself,
// cut at a character boundary, and "~" with a hash of the whole name, so that any name that
// the system allows can be written.
[[nodiscard]] std::string temp_file_name(std::string_view file_name, std::uint64_t process_id,
                                         std::uint32_t nanoseconds, int attempt);

// This process's name for `file_name` now: the nanosecond part of the wall clock.
[[nodiscard]] std::string current_temp_name(std::string_view file_name, int attempt);

// The process id that a temporary name for `file_name` carries, or none when `entry` is not
// exactly such a name.
[[nodiscard]] std::optional<std::uint64_t> temp_file_writer(std::string_view entry, std::string_view file_name);

// Removes, from `folder`, the temporary files of the given file names whose writer no longer
// runs: regular files of this user only, never a link, never one of a process that runs (this
// one included). Failures are ignored. Returns the number removed.
std::size_t remove_stale_temp_files(const std::string& folder, std::initializer_list<std::string_view> file_names);

}  // namespace korrin_desktop::platform
