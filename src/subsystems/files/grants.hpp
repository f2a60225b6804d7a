#pragma once
// The grant store: the files and folders that the person handed to the app (opened, saved or
// chosen in a dialog, named on the command line or by a second start, handed to an app window,
// picked as a download's destination). Every path a page names is tested here before any
// file-system call, and the command then acts on the place that passed.
//
//   auto path = require_grant(grants, page_path);
//   if (!path) return std::unexpected(path.error());     // "not_allowed: ..."
//   int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
//
// A grant names a place on disk, not a text: a path is granted when the place it leads to, with
// the symbolic links of its existing components resolved, lies within a granted file or folder
// resolved the same way. A link inside a granted folder that leads out of it therefore grants
// nothing, the last component included (a link to a file outside every grant is refused), and a
// grant made through a link covers what the link leads to.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korrin_desktop::files {

// The record grants.json holds; newest entries first.
struct GrantList {
  std::vector<std::string> files;  // at most 1000 after any file grant
  std::vector<std::string> dirs;   // at most 100 after any folder grant
  bool operator==(const GrantList&) const = default;
};

inline constexpr std::size_t kMaxFileGrants = 1000;
inline constexpr std::size_t kMaxDirGrants = 100;

inline constexpr std::string_view kNotAllowed =
    "not_allowed: the app can reach only files you opened or saved, or folders you chose";

struct Grants {
  explicit Grants(std::optional<std::filesystem::path> store_path_, GrantList lists_ = {})
      : store_path(std::move(store_path_)), lists(std::move(lists_)) {}

  // grants.json in the application data folder; none when that folder is unknown, and then
  // nothing is loaded or saved.
  const std::optional<std::filesystem::path> store_path;

  std::mutex mutex;
  GrantList lists;  // guarded by mutex
  // The entries of `lists` with their links resolved, index for index; an empty text for one that
  // leads nowhere. Guarded by mutex; rebuilt after a change of `lists`, and before a refusal
  // (at most once a second), since links on disk may have changed since they were resolved.
  GrantList resolved;
  bool resolved_current = false;                       // guarded by mutex
  std::chrono::steady_clock::time_point resolved_at;  // guarded by mutex
};

// Reads grants.json from `data_folder`; a missing, unreadable or invalid file gives empty lists,
// and the path stays set so that the next grant replaces the file. Loaded lists are taken as
// they stand, longer than the limits included, until the next grant of their kind.
[[nodiscard]] std::shared_ptr<Grants> load_grants(const std::optional<std::filesystem::path>& data_folder);
// The grants.json reading rules; none for an invalid text.
[[nodiscard]] std::optional<GrantList> parse_grants(std::string_view text);
// The grants.json form: compact, `files` then `dirs`, no line break.
[[nodiscard]] std::string format_grants(const GrantList& lists);

// The path as the store records it, or none for a path that is not absolute, holds a ".."
// component, is nothing but slashes, or is not valid UTF-8: a name in another encoding would
// reach the page, and the grants, as the name of some other file.
[[nodiscard]] std::optional<std::string> normalize_path(std::string_view path);

// Whether the normalised path leads to a granted file, or into a granted folder (only "/" counts
// as the boundary), both sides with their links resolved. Any thread; takes the lock for the scan.
[[nodiscard]] bool is_granted(Grants& grants, std::string_view path);
// Puts the normalised path first in its list (1000 files, 100 folders at most) and rewrite
// grants.json before the lock is released, so that two grants never write it at once. A path
// that does not normalise, and any failure to save, pass silently. Any thread; the write is
// small, but callers on the main thread wait for it.
void grant_file(Grants& grants, std::string_view path);
void grant_dir(Grants& grants, std::string_view path);
// A file grant, plus a folder grant of its parent for a .krsheets file (any ASCII case).
void grant_opened(Grants& grants, std::string_view path);
// grant_opened of every path in order as one change: one write of grants.json for the batch,
// with the lists as the grants one by one would leave them.
void grant_opened_all(Grants& grants, std::span<const std::string> paths);

// Where a granted path leads (its normalised text with its links resolved), which is what the
// command then acts on, so a granted link is read and written through to the file it names; else
// the not_allowed text. A path holding a NUL byte is judged by its text alone and given back as
// it is, since it can never reach the file system.
[[nodiscard]] std::expected<std::string, std::string> require_grant(Grants& grants, std::string_view path);

// "not_found: ...", "permission_denied: ..." or the bare text, for a system error number; the
// text is the system's description followed by " (os error N)".
[[nodiscard]] std::string io_error_text(int error_number);

}  // namespace korrin_desktop::files
