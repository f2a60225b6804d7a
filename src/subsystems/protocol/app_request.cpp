#include "protocol/app_request.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/descriptor_budget.hpp"
#include "wire/unique_fd.hpp"
#include "protocol/app_path.hpp"
#include "protocol/mime_type.hpp"

namespace korrin_desktop::protocol {
namespace {

// Files up to this size are read at once: streaming costs WebKit a hop to a GLib worker thread
// for every read, more than a file of a few KiB costs to hold.
constexpr std::size_t kReadWholeUpTo = 64 * 1024;

// A small file read whole; the buffer grows past the reported size, since files that report
// less than they hold (those of /proc, for instance) must not be cut short.
std::optional<std::vector<std::uint8_t>> read_small(int fd, std::size_t reported) {
  std::vector<std::uint8_t> bytes(reported + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) bytes.resize(bytes.size() * 2);
    const auto got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

// The file's bytes for the answer: a small file read whole, a larger one opened for WebKit to
// read as it sends it on (its first byte read here, so that a file that opens but cannot be read
// still gets the 500 answer rather than a load that breaks off). O_NONBLOCK keeps a FIFO swapped
// in after the path was resolved from stalling the request; it is refused because it is no
// longer a regular file.
std::optional<std::variant<std::vector<std::uint8_t>, platform::FileBody>> open_for_answer(
    const std::filesystem::path& file) {
  // Each streamed answer holds its file (and the pipe it goes through) open until WebKit has
  // read it, so a burst of fetches waits for slots rather than failing to open.
  auto slot = platform::scheme_file_budget().wait();
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size <= kReadWholeUpTo) {
    auto bytes = read_small(fd.get(), static_cast<std::size_t>(size));
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  }
  char first = 0;
  while (::pread(fd.get(), &first, 1, 0) < 0)
    if (errno != EINTR) return std::nullopt;
  return platform::FileBody{.fd = std::move(fd), .size = size, .slot = std::move(slot)};
}

platform::SchemeAnswer with_body(platform::SchemeAnswer answer, std::string_view text) {
  answer.body.assign(text.begin(), text.end());
  return answer;
}

}  // namespace

std::string request_path_of(std::string_view uri) {
  // A scheme is only a scheme when its ":" comes before any "/", "?" or "#".
  auto rest = uri;
  const auto colon = uri.find_first_of(":/?#");
  if (colon != std::string_view::npos && uri[colon] == ':') {
    rest = uri.substr(colon + 1);
    if (rest.starts_with("//")) {
      rest.remove_prefix(2);
      rest.remove_prefix(std::min(rest.find_first_of("/?#"), rest.size()));
    }
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.empty()) return "/";
  return std::string(rest);
}

platform::SchemeAnswer answer_app_request(const Site& site, const platform::SchemeRequest& request,
                                          std::string_view sign_in_page) {
  platform::SchemeAnswer answer{.status = 200, .headers = site.headers, .body = {}};
  const auto path = request_path_of(request.uri);

  if (path == sign_in_path) {
    answer.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    return with_body(std::move(answer), sign_in_page);
  }

  const auto file = resolve_app_path(site.root, path);
  if (!file) {
    answer.status = 404;
    answer.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    return with_body(std::move(answer), "Not found");
  }

  auto opened = open_for_answer(*file);
  if (!opened) {
    answer.status = 500;
    return answer;
  }

  answer.headers.emplace_back("Content-Type", std::string(mime_type_for(*file)));
  answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
  answer.headers.emplace_back("Cache-Control", "no-cache");
  if (request.method == "HEAD") return answer;
  if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&*opened)) {
    answer.body = std::move(*bytes);
  } else {
    answer.file = std::move(std::get<platform::FileBody>(*opened));
  }
  return answer;
}

}  // namespace korrin_desktop::protocol
