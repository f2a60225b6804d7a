#pragma once
// Replaces a file so that a reader, or the next start after a crash or power loss, sees either
// the old contents or the new, never a mix or a truncated file: the shell's own state files, and
// the person's files that a page writes.
//
//   if (auto done = platform::write_file_atomically(config_dir / "grants.json", text); !done) {
//     log_warning("cannot save grants: " + done.error());   // "Permission denied (os error 13)"
//   }
//   auto written = platform::write_file_atomically(path, bytes, platform::AtomicFileFor::persons_file);
//   // "not_found: No such file or directory (os error 2)"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "fs/temp_name.hpp"

namespace korrin_desktop::platform {

// Whose file it is, which decides how the new file is made and how a failure reads.
enum class AtomicFileFor {
  // A state file of the shell's: the folder and its parents are created first, the new file is
  // readable and writable by its owner only (the files record what the person allowed and
  // opened), and errors are the system's text ("Permission denied (os error 13)"). A target
  // that ends in "/" has no file name and gives the system's text for EISDIR.
  shell_state,
  // A file of the person's, at a path a page named: the folder must exist, the new file is made
  // with the bits 0666 less the file-creation mask and then takes the owner, group and
  // permission bits of the regular file it replaces (as far as this process may give them)
  // before any byte is in it, and errors carry the page's code word ("not_found: ...",
  // "permission_denied: ..."). A path without a folder gives "no folder", one without a file
  // name "no file name" (path_components.hpp says how a path splits).
  persons_file,
};

// Writes `contents` to a new temporary file next to `target` (temp_name.hpp names it), makes it
// durable, renames it over `target` and makes the rename durable. On a failure before the rename
// the temporary file is removed and `target` keeps its old contents. Temporary files of `target`
// that a writer which no longer runs left behind are removed first. A path holding a NUL byte is
// refused with kNulInPathText. A hard link to the old file keeps the old bytes.
[[nodiscard]] std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                                     std::string_view contents,
                                                                     AtomicFileFor owner = AtomicFileFor::shell_state,
                                                                     const TempNameSource& names = current_temp_name);

// A state file of the shell's, with the temporary names taken from `names`.
[[nodiscard]] std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                                     std::string_view contents,
                                                                     const TempNameSource& names);

// Flushes a folder's entries to disk, so that a rename in it survives a power cut. 0, or the
// error number; a file system that cannot flush a folder (EINVAL), and a folder this process may
// write in but not read, count as done.
[[nodiscard]] int sync_folder(const std::string& folder);

}  // namespace korrin_desktop::platform
