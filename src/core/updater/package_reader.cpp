#include "updater/package_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"
#include "wire/unique_fd.hpp"
#include "wire/write_all.hpp"

namespace korrin_desktop::platform {
namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kMaxName = 4096;
constexpr std::uint64_t kMaxPaxHeader = 64 * 1024;
constexpr std::size_t kCopyChunk = 1 << 20;

using Block = std::array<unsigned char, kBlock>;
using Error = std::unexpected<std::string>;

std::string os_error(std::string_view what, std::string_view name, int error_number = errno) {
  return std::string(what) + " " + std::string(name) + ": " + std::strerror(error_number);
}

std::string_view field(const Block& b, std::size_t offset, std::size_t size) {
  const char* p = reinterpret_cast<const char*>(b.data()) + offset;
  return {p, ::strnlen(p, size)};
}

// An octal number, padded with spaces or NULs. Base-256 sizes (files over 8 GiB) are far beyond
// any package and refused.
std::optional<std::uint64_t> octal(const Block& b, std::size_t offset, std::size_t size) {
  std::uint64_t value = 0;
  bool digits = false;
  for (std::size_t i = offset; i < offset + size; ++i) {
    const unsigned char c = b[i];
    if (c == ' ' && !digits) continue;
    if (c == ' ' || c == 0) break;
    if (c < '0' || c > '7') return std::nullopt;
    value = value * 8 + (c - '0');
    digits = true;
  }
  if (!digits) return std::nullopt;
  return value;
}

bool checksum_ok(const Block& b) {
  const auto stored = octal(b, 148, 8);
  if (!stored) return false;
  std::uint64_t sum_unsigned = 0;
  std::int64_t sum_signed = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const unsigned char c = (i >= 148 && i < 156) ? ' ' : b[i];
    sum_unsigned += c;
    sum_signed += static_cast<signed char>(c);
  }
  // Some old writers summed signed bytes; both forms are what tar itself accepts.
  return *stored == sum_unsigned || static_cast<std::int64_t>(*stored) == sum_signed;
}

bool is_zero(const Block& b) {
  for (unsigned char c : b)
    if (c != 0) return false;
  return true;
}

std::uint64_t padded(std::uint64_t size) { return (size + kBlock - 1) / kBlock * kBlock; }

// A name as an error shows it: bytes the reader refuses are written as \xNN.
std::string shown(std::string_view name) {
  std::string out;
  for (const unsigned char c : name) {
    if (c >= 0x20 && c != 0x7f && c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    out += "\\x";
    out += kLowerHexDigits[c >> 4];
    out += kLowerHexDigits[c & 15];
  }
  return out;
}

// A name reaches the file system as a C string, so a NUL would cut it short after the checks
// below saw the whole of it ("..\0/x" is checked as one component and created as ".."). Pax and
// GNU records can carry any byte; names of a release never hold a control byte.
std::expected<void, std::string> check_name_bytes(std::string_view name) {
  for (const unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return Error("the package has an entry whose name holds a control byte: " + shown(name));
  return {};
}

// The components of an entry's name below the package's folder, or an error for a name that
// could reach outside it. "." components and a trailing "/" are dropped.
std::expected<std::vector<std::string>, std::string> components_of(std::string_view name) {
  if (auto bytes = check_name_bytes(name); !bytes) return Error(bytes.error());
  if (name.empty()) return Error("the package has an entry without a name");
  if (name.size() > kMaxName) return Error("the package has an entry whose name is too long");
  if (name.front() == '/') return Error("the package has an entry with an absolute name: " + std::string(name));
  std::vector<std::string> parts;
  std::string_view rest = name;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part == "..") return Error("the package has an entry that leaves its folder: " + std::string(name));
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return parts;
}

class Reader {
 public:
  Reader(int package_fd, int into_fd, std::uint64_t size) : in_(package_fd), into_(into_fd), size_(size) {}

  std::expected<UnpackStats, std::string> run() {
    std::optional<std::string> long_name;
    while (true) {
      Block header;
      if (auto read = read_block(header); !read) return Error(read.error());
      if (is_zero(header)) return stats_;
      if (!checksum_ok(header)) return Error("the package is damaged (a header's checksum fails)");
      const auto size = octal(header, 124, 12);
      if (!size) return Error("the package is damaged (an entry has no valid size)");
      const std::uint64_t data = offset_;
      if (*size > size_ - data || padded(*size) > size_ - data) return Error("the package is truncated");
      offset_ += padded(*size);
      const char type = static_cast<char>(header[156]);
      switch (type) {
        case 'L': {  // GNU: the next entry's long name
          if (*size > kMaxName + 1) return Error("the package has an entry whose name is too long");
          auto text = read_text(data, *size);
          if (!text) return Error(text.error());
          // The record is the name and its terminating NULs; a NUL before its end is part of it.
          std::string_view long_text = *text;
          while (!long_text.empty() && long_text.back() == '\0') long_text.remove_suffix(1);
          if (auto bytes = check_name_bytes(long_text); !bytes) return Error(bytes.error());
          long_name = std::string(long_text);
          continue;
        }
        case 'x': {  // pax: records for the next entry
          if (*size > kMaxPaxHeader) return Error("the package has an oversized pax header");
          auto text = read_text(data, *size);
          if (!text) return Error(text.error());
          auto path = pax_path(*text);
          if (!path) return Error(path.error());
          if (*path) long_name = std::move(**path);
          continue;
        }
        case 'g':  // pax global records: nothing in them concerns a plain unpack
          continue;
        default:
          break;
      }
      std::string name = long_name ? std::move(*long_name) : entry_name(header);
      long_name.reset();
      auto parts = components_of(name);
      if (!parts) return Error(parts.error());
      std::expected<void, std::string> done;
      const bool folder_by_name = !name.empty() && name.back() == '/';  // pre-POSIX folders
      if ((type == '0' || type == '\0' || type == '7') && !folder_by_name) {
        if (parts->empty()) return Error("the package has a file entry without a name");
        const auto mode = octal(header, 100, 8).value_or(0644);
        done = write_file(*parts, name, data, *size, (mode & 0111) ? 0755 : 0644);
      } else if (type == '5' || ((type == '0' || type == '\0') && folder_by_name)) {
        done = make_folder(*parts, name);
      } else if (type == '1' || type == '2' || type == 'K') {
        return Error("the package has a link entry: " + name);
      } else {
        return Error("the package has an entry that is neither a file nor a folder: " + name);
      }
      if (!done) return Error(done.error());
    }
  }

 private:
  std::expected<void, std::string> read_block(Block& block) {
    if (size_ - offset_ < kBlock) return Error("the package is truncated");
    if (auto read = read_at(block.data(), kBlock, offset_); !read) return read;
    offset_ += kBlock;
    return {};
  }

  std::expected<void, std::string> read_at(unsigned char* out, std::size_t n, std::uint64_t at) const {
    while (n > 0) {
      const ssize_t got = ::pread(in_, out, n, static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Error(std::string("cannot read the package: ") + std::strerror(errno));
      if (got == 0) return Error("the package is truncated");
      out += got;
      n -= static_cast<std::size_t>(got);
      at += static_cast<std::uint64_t>(got);
    }
    return {};
  }

  std::expected<std::string, std::string> read_text(std::uint64_t at, std::uint64_t size) const {
    std::string text(size, '\0');
    if (auto read = read_at(reinterpret_cast<unsigned char*>(text.data()), size, at); !read) return Error(read.error());
    return text;
  }

  static std::string entry_name(const Block& b) {
    std::string name(field(b, 0, 100));
    const std::string_view magic = field(b, 257, 6);
    // Only POSIX ustar has the prefix field; in the old GNU header those bytes hold other data.
    if (magic == "ustar" && b[262] == 0) {
      const std::string_view prefix = field(b, 345, 155);
      if (!prefix.empty()) name = std::string(prefix) + "/" + name;
    }
    return name;
  }

  // The "path" record of a pax header, if it has one; its names ("path", "linkpath") are refused
// for bytes they may not hold before anything looks at their components. A "size" record would override the
  // header's size, which only archives of huge files need; such a package is refused.
  static std::expected<std::optional<std::string>, std::string> pax_path(std::string_view text) {
    std::optional<std::string> path;
    while (!text.empty()) {
      const auto space = text.find(' ');
      if (space == std::string_view::npos) return Error("the package has a damaged pax header");
      std::size_t length = 0;
      for (char c : text.substr(0, space)) {
        if (!is_ascii_digit(c) || length > kMaxPaxHeader) return Error("the package has a damaged pax header");
        length = length * 10 + static_cast<std::size_t>(c - '0');
      }
      if (length <= space + 1 || length > text.size() || text[length - 1] != '\n')
        return Error("the package has a damaged pax header");
      const std::string_view record = text.substr(space + 1, length - space - 2);
      text.remove_prefix(length);
      const auto eq = record.find('=');
      if (eq == std::string_view::npos) return Error("the package has a damaged pax header");
      const std::string_view key = record.substr(0, eq);
      const std::string_view value = record.substr(eq + 1);
      if (key == "path" || key == "linkpath")
        if (auto bytes = check_name_bytes(value); !bytes) return Error(bytes.error());
      if (key == "path") path = std::string(value);
      if (key == "size" || key.starts_with("GNU.sparse")) return Error("the package uses pax records it cannot hold");
    }
    return path;
  }

  // Opens (creating when missing) each folder of `parts`, never following a link.
  std::expected<UniqueFd, std::string> open_folder(const std::vector<std::string>& parts, std::size_t count,
                                                   std::string_view name) {
    UniqueFd dir(::fcntl(into_, F_DUPFD_CLOEXEC, 0));
    if (dir.get() < 0) return Error(os_error("cannot unpack", name));
    for (std::size_t i = 0; i < count; ++i) {
      const bool made = ::mkdirat(dir.get(), parts[i].c_str(), 0755) == 0;
      if (!made && errno != EEXIST) return Error(os_error("cannot unpack", name));
      UniqueFd next(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() < 0) {
        if (errno == ENOTDIR || errno == ELOOP)
          return Error("the package has an entry below something that is not a folder: " + std::string(name));
        return Error(os_error("cannot unpack", name));
      }
      if (made) {
        // Past the umask: everyone who may start the program must be able to read its release.
        if (::fchmod(next.get(), 0755) != 0) return Error(os_error("cannot unpack", name));
        ++stats_.folders;
      }
      dir = std::move(next);
    }
    return dir;
  }

  std::expected<void, std::string> make_folder(const std::vector<std::string>& parts, std::string_view name) {
    auto dir = open_folder(parts, parts.size(), name);
    if (!dir) return Error(dir.error());
    return {};
  }

  std::expected<void, std::string> write_file(const std::vector<std::string>& parts, std::string_view name,
                                              std::uint64_t at, std::uint64_t size, mode_t mode) {
    auto dir = open_folder(parts, parts.size() - 1, name);
    if (!dir) return Error(dir.error());
    UniqueFd out(
        ::openat(dir->get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.get() < 0) {
      if (errno == EEXIST) return Error("the package names an entry twice: " + std::string(name));
      return Error(os_error("cannot unpack", name));
    }
    if (auto copied = copy(out.get(), at, size, name); !copied) return copied;
    if (::fchmod(out.get(), mode) != 0) return Error(os_error("cannot unpack", name));  // past the umask
    if (out.close() != 0) return Error(os_error("cannot write", name));
    ++stats_.files;
    stats_.bytes += size;
    return {};
  }

  std::expected<void, std::string> copy(int out, std::uint64_t at, std::uint64_t size, std::string_view name) {
    auto in_offset = static_cast<loff_t>(at);
    std::uint64_t left = size;
    // In the kernel where it can (no copy through this process, reflinks on file systems that
    // have them), by hand where the file systems do not allow it.
    while (left > 0) {
      const ssize_t n = ::copy_file_range(in_, &in_offset, out, nullptr, std::min<std::uint64_t>(left, 1 << 30), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) break;
      if (n < 0) return Error(os_error("cannot write", name));
      if (n == 0) return Error("the package is truncated");
      left -= static_cast<std::uint64_t>(n);
    }
    if (left == 0) return {};
    auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kCopyChunk);
    std::uint64_t from = static_cast<std::uint64_t>(in_offset);
    while (left > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kCopyChunk));
      if (auto read = read_at(buffer.get(), n, from); !read) return read;
      if (auto written = write_all(out, std::span<const std::uint8_t>(buffer.get(), n)); !written)
        return Error(os_error("cannot write", name, written.error() == kWroteNothing ? EIO : written.error()));
      from += n;
      left -= n;
    }
    return {};
  }

  int in_;
  int into_;
  std::uint64_t size_;
  std::uint64_t offset_ = 0;
  UnpackStats stats_;
};

}  // namespace

std::expected<UnpackStats, std::string> unpack_package(int package_fd, int into_fd) {
  struct stat st{};
  if (::fstat(package_fd, &st) != 0) return Error(std::string("cannot read the package: ") + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Error("the package is not a regular file");
  return Reader(package_fd, into_fd, static_cast<std::uint64_t>(st.st_size)).run();
}

}  // namespace korrin_desktop::platform
