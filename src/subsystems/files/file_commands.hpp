#pragma once
// The four file commands a page may use: read, write, stat and list, each on a path that the
// grant store allows. Every command tests its path with require_grant before any file-system
// call and then acts on where the path leads (its links resolved), the place that passed.
//
//   // On the blocking pool:
//   const OpenedFile opened = KR_TRY(kr_read_file(grants, "/home/u/notes.txt"));
//   // or the error "not_found: No such file or directory (os error 2)"
//   return platform::FdReply{.fd = platform::UniqueFd(opened.fd), .size = opened.size, .slot = call.take_slot()};
//
//   // On the main thread:
//   auto listing = kr_list_dir(grants, "/home/u");      // [{"name":"docs","dir":true},...]

#include <dirent.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/reply.hpp"
#include "files/grants.hpp"
#include "fs/temp_name.hpp"

namespace korrin_desktop::files {

// The reply of kr_stat.
struct FileStat {
  std::uint64_t size = 0;
  // Milliseconds since 1970, a whole number; none before 1970 or when the time is unreadable.
  std::optional<double> mtime;
  bool operator==(const FileStat&) const = default;
};

// One element of the reply of kr_list_dir.
struct ListEntry {
  std::string name;  // valid UTF-8: an entry whose name is not is left out of the listing
  bool dir = false;  // a symbolic link is never a folder here, whatever it points to
  bool operator==(const ListEntry&) const = default;
};

// The records as replies: members in the order size, mtime and name, dir. An absent mtime is
// null; a present one is a double, so the JSON writer prints it with a trailing ".0".
[[nodiscard]] nlohmann::ordered_json record_json(const FileStat& stat);
[[nodiscard]] nlohmann::ordered_json record_json(const ListEntry& entry);

// A granted file opened for the reply. The caller owns `fd` from here on and reads `size` bytes.
struct OpenedFile {
  int fd = -1;
  std::uint64_t size = 0;
};

// Blocking (runs on the blocking pool). Opens the granted file for the reply after every check:
// a folder gives the system's EISDIR text, and anything else that is not a regular file (a pipe,
// a socket, a device) gives the system's EINVAL text, since its length is unknown and a pipe
// without a writer would never end. A read error that only shows while the caller reads the
// bytes cannot be reported from here.
[[nodiscard]] std::expected<OpenedFile, std::string> kr_read_file(Grants& grants, std::string_view path);

// Blocking (runs on the blocking pool). `path_header` is the value of the request header
// x-kr-path (nullptr when absent), percent-encoded UTF-8; `bytes` is the raw request body.
// A request whose body is JSON is answered with refuse_json_body instead.
[[nodiscard]] std::expected<void, std::string> kr_write_file(Grants& grants, const std::string* path_header,
                                                             std::span<const std::uint8_t> bytes);

// The reply to a write whose body is a JSON value instead of raw bytes. The header is judged
// first, so a missing or broken header still gives "missing path"; otherwise "expected raw bytes".
[[nodiscard]] std::string refuse_json_body(const std::string* path_header);

// The target path from the x-kr-path header: tabs and visible ASCII only, "%XX" escapes
// decoded, UTF-8. None for any fault, which the write reports as "missing path".
[[nodiscard]] std::optional<std::string> decode_path_header(const std::string* path_header);

// Main thread (short work). A FileStat for a granted regular file (symbolic links followed),
// JSON null for anything else, including a failed query; only a refused path is an error.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> kr_stat(Grants& grants, std::string_view path);

// Main thread (short work). The granted folder's entries as a JSON array of ListEntry records,
// folders first, then by lower-cased name; the text compact_json would make of those records.
[[nodiscard]] std::expected<platform::JsonText, std::string> kr_list_dir(Grants& grants, std::string_view path);

// Blocking (runs on the blocking pool). Replaces `path` with `bytes` through a temporary file in
// the same folder, flushed to disk and renamed into place, and then flushes the folder: readers
// see the old file or the whole new one, and a power cut cannot undo a write reported done. The
// new file takes the permission bits of the file it replaces (and its owner and group where the
// process may set them) before any byte is written. Temporary files of the same target that a
// writer which no longer runs left behind are removed first. On any failure the target is left
// as it was and the temporary file is removed. A hard link to the old file keeps the old bytes.
// The write of a person's file in fs/atomic_file.hpp, which gives the texts.
[[nodiscard]] std::expected<void, std::string> write_atomic(const std::string& path,
                                                            std::span<const std::uint8_t> bytes);

using TempNameSource = platform::TempNameSource;

// The same, with the temporary names taken from `names`.
[[nodiscard]] std::expected<void, std::string> write_atomic(const std::string& path,
                                                            std::span<const std::uint8_t> bytes,
                                                            const TempNameSource& names);

// The modification time in whole milliseconds since 1970, or none before 1970 or for a
// nanosecond part outside 0 to 999 999 999.
[[nodiscard]] std::optional<double> mtime_millis(std::int64_t seconds, std::int64_t nanoseconds);

// One step of a folder listing: the next entry's name and reported type, none at the end, or the
// error number of an entry that could not be read.
struct ListingStep {
  std::string_view name;
  unsigned char type = DT_UNKNOWN;
};
using ListingSource = std::function<std::expected<std::optional<ListingStep>, int>()>;
// Takes each entry that a walk keeps: its name, valid only during the call, and whether it is a
// folder.
using ListingSink = std::function<void(std::string_view name, bool dir)>;

// Hands `keep` every entry that `next` gives, skipping "." and "..", entries that fail to read (a
// run of failures in a row ends the walk, since the position after one is not known to move) and
// names that are not valid UTF-8, which would reach the page as the name of another file.
// `is_dir` judges an entry whose type was not reported.
void walk_listing(const ListingSource& next, const std::function<bool(const ListingStep&)>& is_dir,
                  const ListingSink& keep);

// The same over an open folder listing, which it closes.
void walk_listing(DIR* listing, const ListingSink& keep);

// The entries that walk_listing keeps, as records.
[[nodiscard]] std::vector<ListEntry> dir_entries(const ListingSource& next,
                                                 const std::function<bool(const ListingStep&)>& is_dir);

// Whether an entry is a folder, from the type the listing reported; when it reported none, the
// entry's own status (links not followed) relative to the open folder `folder_fd` decides.
[[nodiscard]] bool entry_is_dir(int folder_fd, const char* name, unsigned char type);

// The name's full Unicode lower-case mapping, final sigma included, independent of the locale.
[[nodiscard]] std::string lowercase_key(std::string_view name);

// Appends lowercase_key(name) to `out`. A listing's keys share one buffer this way: a name
// without a capital sigma and without bytes that are not UTF-8 is mapped character by character
// straight into it, allocating nothing.
void append_lowercase_key(std::string& out, std::string_view name);

// The same mapping made over the whole name's code points, the way that handles every name (the
// final-sigma rule looks at a sigma's neighbours, bytes that are not UTF-8 become U+FFFD) and that
// lowercase_key takes only for the names that need it. Public so that tests can hold both ways to
// one answer.
[[nodiscard]] std::string lowercase_key_by_code_points(std::string_view name);

// Folders before other entries, then by lowercase_key as UTF-8 bytes, a prefix first. Sorting
// with std::stable_sort keeps the listing's order among equal keys.
[[nodiscard]] bool listing_order(const ListEntry& a, const ListEntry& b);

}  // namespace korrin_desktop::files
