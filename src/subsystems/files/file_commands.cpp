#include "files/file_commands.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/failure.hpp"
#include "base/percent_decoding.hpp"
#include "base/utf8.hpp"
#include "app/json_string.hpp"
#include "fs/atomic_file.hpp"
#include "fs/open_retrying.hpp"
#include "wire/io_error.hpp"
#include "wire/unique_fd.hpp"

namespace korrin_desktop::files {
namespace {

using json = nlohmann::ordered_json;

// A page may send "\u0000", and a granted folder covers anything below it, so a path holding a
// NUL byte can pass the grant test; it is refused before any file-system call.
constexpr std::string_view kNulInPath = platform::kNulInPathText;
constexpr std::string_view kMissingPath = "missing path";
constexpr std::string_view kExpectedRawBytes = "expected raw bytes";

__extension__ typedef unsigned __int128 Uint128;

bool holds_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

using platform::failure;
using platform::open_retrying;

std::unexpected<std::string> os_failure(int error_number) { return std::unexpected(io_error_text(error_number)); }

bool is_header_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
}

// Characters that may stand inside or at the edge of a word without ending it (Case_Ignorable):
// whether a sigma ends its word is judged by the letters beyond them.
bool is_case_ignorable(gunichar c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_FORMAT:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_MODIFIER_SYMBOL:
      return true;
    default:
      break;
  }
  // The word-break classes Single_Quote, MidNumLet and MidLetter.
  static constexpr std::array<gunichar, 17> kWordInner = {
      0x0027, 0x002E, 0x003A, 0x00B7, 0x0387, 0x055F, 0x05F4, 0x2018, 0x2019,
      0x2024, 0x2027, 0xFE13, 0xFE52, 0xFE55, 0xFF07, 0xFF0E, 0xFF1A};
  return std::ranges::find(kWordInner, c) != kWordInner.end();
}

// Whether a character that is not case-ignorable has case (Cased). Besides the cased letter
// categories this takes the few symbols and numbers that Unicode counts as upper or lower case.
bool is_cased(gunichar c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_LOWERCASE_LETTER:
    case G_UNICODE_UPPERCASE_LETTER:
    case G_UNICODE_TITLECASE_LETTER:
      return true;
    default:
      break;
  }
  const auto in = [c](gunichar first, gunichar last) { return c >= first && c <= last; };
  return c == 0x00AA || c == 0x00BA || in(0x2160, 0x217F) || in(0x24B6, 0x24E9) || in(0x1F130, 0x1F149) ||
         in(0x1F150, 0x1F169) || in(0x1F170, 0x1F189);
}

// Whether, skipping case-ignorable characters, the first character in the direction of travel
// is cased.
template <typename It>
bool cased_next(It from, It to) {
  const auto found = std::find_if_not(from, to, is_case_ignorable);
  return found != to && is_cased(*found);
}

// The Final_Sigma condition: a cased letter comes before the sigma and none comes after it.
bool is_final_sigma(const std::vector<gunichar>& text, std::size_t index) {
  const auto at = text.begin() + static_cast<std::ptrdiff_t>(index);
  const bool after_cased = cased_next(at + 1, text.end());
  const bool before_cased = cased_next(std::make_reverse_iterator(at), text.rend());
  return before_cased && !after_cased;
}

// GLib's per-character mapping leaves out the lower-case forms of the Roman numerals and the
// circled letters, whose category is not a letter.
gunichar simple_lowercase(gunichar c) {
  if (c >= 0x2160 && c <= 0x216F) return c + 0x10;
  if (c >= 0x24B6 && c <= 0x24CF) return c + 0x1A;
  return g_unichar_tolower(c);
}

void append_utf8(std::string& out, gunichar c) {
  std::array<char, 6> buffer{};
  const int length = g_unichar_to_utf8(c, buffer.data());
  out.append(buffer.data(), static_cast<std::size_t>(length));
}

// The mapping of every character but the capital sigma, whose form depends on its neighbours.
void append_lowercase(std::string& out, gunichar c) {
  if (c == 0x0130) {
    // The one unconditional mapping to more than one character: İ becomes i and a combining dot.
    out.append("i\xCC\x87");
    return;
  }
  append_utf8(out, simple_lowercase(c));
}

// U+03A3 in UTF-8.
constexpr std::string_view kCapitalSigma = "\xCE\xA3";

std::vector<gunichar> code_points(std::string_view utf8) {
  std::vector<gunichar> out;
  for (const char* p = utf8.data(); p < utf8.data() + utf8.size(); p = g_utf8_next_char(p)) {
    out.push_back(g_utf8_get_char(p));
  }
  return out;
}

bool ordered_before(bool a_dir, std::string_view a_key, bool b_dir, std::string_view b_key) {
  if (a_dir != b_dir) return a_dir;
  return a_key < b_key;
}

// Eight bytes of a key from `from` on as one big-endian number, zero-padded: two keys whose heads
// differ are ordered by their heads alone, as their bytes would order them, since no key holds a
// NUL. Names of one folder often share their first eight bytes ("report_0012.txt"), rarely
// sixteen, so two heads end most comparisons of a sort without touching the keys themselves.
std::uint64_t key_head(std::string_view key, std::size_t from) {
  std::uint64_t head = 0;
  for (std::size_t i = from; i < from + sizeof head; ++i)
    head = (head << 8) | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0u);
  return head;
}

// A folder's entries sorted in listing_order and written as the reply of kr_list_dir. The names
// and the keys of all entries lie in two buffers, and the sort moves small records that point
// into them, so that a listing of thousands allocates nothing per entry. Ties are broken by the
// position in the listing, which makes the sort stable without a stable sort's extra buffer.
class SortedListing {
 public:
  void add(std::string_view name, bool dir) {
    Item item{.name_at = names_.size(), .key_at = keys_.size(), .name_size = name.size(),
              .position = items_.size(), .dir = dir};
    names_.append(name);
    append_lowercase_key(keys_, name);
    item.key_size = keys_.size() - item.key_at;
    item.head = key_head(key(item), 0);
    item.head_2 = key_head(key(item), sizeof item.head);
    items_.push_back(item);
  }

  // The JSON text that compact_json would make of the sorted entries' records.
  std::string json() {
    std::ranges::sort(items_, [this](const Item& a, const Item& b) { return before(a, b); });
    std::string out;
    out.reserve(2 + names_.size() + items_.size() * kRecordFraming);
    out.push_back('[');
    for (const Item& item : items_) {
      if (out.size() > 1) out.push_back(',');
      out.append("{\"name\":");
      platform::append_json_string(out, std::string_view(names_).substr(item.name_at, item.name_size));
      out.append(item.dir ? ",\"dir\":true}" : ",\"dir\":false}");
    }
    out.push_back(']');
    return out;
  }

 private:
  // The bytes of a record besides its name: {"name":"",...,"dir":false} and the comma.
  static constexpr std::size_t kRecordFraming = 28;

  struct Item {
    std::uint64_t head = 0;
    std::uint64_t head_2 = 0;
    std::size_t name_at = 0;
    std::size_t key_at = 0;
    std::size_t name_size = 0;
    std::size_t key_size = 0;
    std::size_t position = 0;
    bool dir = false;
  };

  [[nodiscard]] std::string_view key(const Item& item) const {
    return std::string_view(keys_).substr(item.key_at, item.key_size);
  }

  [[nodiscard]] bool before(const Item& a, const Item& b) const {
    if (a.dir != b.dir) return a.dir;
    if (a.head != b.head) return a.head < b.head;
    if (a.head_2 != b.head_2) return a.head_2 < b.head_2;
    if (const int order = key(a).compare(key(b)); order != 0) return order < 0;
    return a.position < b.position;
  }

  std::string names_;
  std::string keys_;
  std::vector<Item> items_;
};

}  // namespace

json record_json(const FileStat& stat) {
  json out = json::object();
  out["size"] = stat.size;
  out["mtime"] = stat.mtime ? json(*stat.mtime) : json(nullptr);
  return out;
}

json record_json(const ListEntry& entry) {
  json out = json::object();
  out["name"] = entry.name;
  out["dir"] = entry.dir;
  return out;
}

std::expected<OpenedFile, std::string> kr_read_file(Grants& grants, std::string_view path) {
  const auto target = require_grant(grants, path);
  if (!target) return std::unexpected(target.error());
  if (holds_nul(*target)) return failure(kNulInPath);
  // Non-blocking, so that opening a pipe does not wait for a writer that may never come.
  const int raw = open_retrying(target->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (raw < 0) return os_failure(errno);
  platform::UniqueFd fd(raw);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return os_failure(errno);
  if (S_ISDIR(status.st_mode)) return os_failure(EISDIR);
  if (!S_ISREG(status.st_mode)) return os_failure(EINVAL);
  // The reader gets an ordinary descriptor; non-blocking mode was only for the open.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return os_failure(errno);
  return OpenedFile{.fd = fd.release(), .size = static_cast<std::uint64_t>(status.st_size)};
}

std::optional<std::string> decode_path_header(const std::string* path_header) {
  if (path_header == nullptr) return std::nullopt;
  if (!std::ranges::all_of(*path_header, is_header_byte)) return std::nullopt;
  auto decoded = platform::percent_decode_strict(*path_header);
  if (!decoded) return std::nullopt;
  // The lossy form equals the text exactly when the text is valid UTF-8.
  if (!platform::is_utf8(*decoded)) return std::nullopt;
  return decoded;
}

std::string refuse_json_body(const std::string* path_header) {
  if (!decode_path_header(path_header)) return std::string(kMissingPath);
  return std::string(kExpectedRawBytes);
}

std::expected<void, std::string> kr_write_file(Grants& grants, const std::string* path_header,
                                               std::span<const std::uint8_t> bytes) {
  const auto decoded = decode_path_header(path_header);
  if (!decoded) return failure(kMissingPath);
  const auto target = require_grant(grants, *decoded);
  if (!target) return std::unexpected(target.error());
  return write_atomic(*target, bytes);
}

std::expected<void, std::string> write_atomic(const std::string& path, std::span<const std::uint8_t> bytes) {
  return write_atomic(path, bytes, platform::current_temp_name);
}

std::expected<void, std::string> write_atomic(const std::string& path, std::span<const std::uint8_t> bytes,
                                              const TempNameSource& names) {
  const std::string_view contents(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return platform::write_file_atomically(path, contents, platform::AtomicFileFor::persons_file, names);
}

std::optional<double> mtime_millis(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0) return std::nullopt;
  if (nanoseconds < 0 || nanoseconds >= 1'000'000'000) return std::nullopt;
  // 128 bits hold any 64-bit count of seconds times 1000; the double then rounds to nearest.
  const Uint128 millis =
      static_cast<Uint128>(seconds) * 1000 + static_cast<Uint128>(nanoseconds / 1'000'000);
  return static_cast<double>(millis);
}

std::expected<json, std::string> kr_stat(Grants& grants, std::string_view path) {
  const auto target = require_grant(grants, path);
  if (!target) return std::unexpected(target.error());
  if (holds_nul(*target)) return json(nullptr);
  struct stat status {};
  if (::stat(target->c_str(), &status) != 0) return json(nullptr);
  if (!S_ISREG(status.st_mode)) return json(nullptr);
  const FileStat stat{.size = static_cast<std::uint64_t>(status.st_size),
                      .mtime = mtime_millis(status.st_mtim.tv_sec, status.st_mtim.tv_nsec)};
  return record_json(stat);
}

bool entry_is_dir(int folder_fd, const char* name, unsigned char type) {
  if (type != DT_UNKNOWN) return type == DT_DIR;
  struct stat status {};
  if (::fstatat(folder_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISDIR(status.st_mode);
}

void walk_listing(const ListingSource& next, const std::function<bool(const ListingStep&)>& is_dir,
                  const ListingSink& keep) {
  // A failure repeated this many times in a row is taken to be the same entry failing for ever.
  constexpr int kMaxFailuresInARow = 16;
  int failures = 0;
  for (;;) {
    const auto step = next();
    if (!step) {
      if (++failures >= kMaxFailuresInARow) break;
      continue;
    }
    failures = 0;
    if (!*step) break;
    const ListingStep& entry = **step;
    if (entry.name == "." || entry.name == ".." || !platform::is_utf8(entry.name)) continue;
    keep(entry.name, entry.type != DT_UNKNOWN ? entry.type == DT_DIR : is_dir(entry));
  }
}

void walk_listing(DIR* listing, const ListingSink& keep) {
  const int folder_fd = ::dirfd(listing);
  auto next = [listing]() -> std::expected<std::optional<ListingStep>, int> {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr && errno != 0) return std::unexpected(errno);
    if (entry == nullptr) return std::nullopt;
    return ListingStep{.name = entry->d_name, .type = entry->d_type};
  };
  // The name points into the listing's buffer, valid until the next readdir, by which time the
  // entry has been judged and taken.
  auto is_dir = [folder_fd](const ListingStep& entry) {
    return entry_is_dir(folder_fd, std::string(entry.name).c_str(), DT_UNKNOWN);
  };
  walk_listing(next, is_dir, keep);
  ::closedir(listing);
}

std::vector<ListEntry> dir_entries(const ListingSource& next, const std::function<bool(const ListingStep&)>& is_dir) {
  std::vector<ListEntry> out;
  walk_listing(next, is_dir, [&out](std::string_view name, bool dir) {
    out.push_back({.name = std::string(name), .dir = dir});
  });
  return out;
}

std::expected<platform::JsonText, std::string> kr_list_dir(Grants& grants, std::string_view path) {
  const auto target = require_grant(grants, path);
  if (!target) return std::unexpected(target.error());
  if (holds_nul(*target)) return failure(kNulInPath);
  // O_DIRECTORY refuses a pipe before it could wait; O_NONBLOCK makes sure of it.
  const int fd = open_retrying(target->c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return os_failure(errno);
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    const int error_number = errno;
    ::close(fd);
    return os_failure(error_number);
  }
  SortedListing sorted;
  walk_listing(listing, [&sorted](std::string_view name, bool dir) { sorted.add(name, dir); });
  return platform::JsonText{sorted.json()};
}

std::string lowercase_key(std::string_view name) {
  std::string out;
  append_lowercase_key(out, name);
  return out;
}

void append_lowercase_key(std::string& out, std::string_view name) {
  const auto is_ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  // Most names are ASCII, whose full mapping is the plain one, byte for byte.
  if (std::ranges::all_of(name, is_ascii)) {
    const std::size_t at = out.size();
    out.append(name);
    for (auto& c : std::span(out).subspan(at)) c = platform::ascii_lower(c);
    return;
  }
  // Only a capital sigma's mapping depends on its neighbours, and only the slow way mends bytes
  // that are not UTF-8.
  if (name.find(kCapitalSigma) != std::string_view::npos || !platform::is_utf8(name)) {
    out.append(lowercase_key_by_code_points(name));
    return;
  }
  for (const char* p = name.data(); p < name.data() + name.size(); p = g_utf8_next_char(p)) {
    if (is_ascii(*p)) {
      out.push_back(platform::ascii_lower(*p));
      continue;
    }
    append_lowercase(out, g_utf8_get_char(p));
  }
}

std::string lowercase_key_by_code_points(std::string_view name) {
  const std::string text = platform::utf8_lossy(name);
  const std::vector<gunichar> chars = code_points(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (chars[i] == 0x03A3) {
      append_utf8(out, is_final_sigma(chars, i) ? 0x03C2 : 0x03C3);
    } else {
      append_lowercase(out, chars[i]);
    }
  }
  return out;
}

bool listing_order(const ListEntry& a, const ListEntry& b) {
  return ordered_before(a.dir, lowercase_key(a.name), b.dir, lowercase_key(b.name));
}

}  // namespace korrin_desktop::files
