#include "protocol/app_request.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "platform/unique_fd.hpp"
#include "protocol/app_path.hpp"
#include "protocol/mime_type.hpp"

namespace korrin_desktop::protocol {
namespace {

// Asks the kernel to back a large, still untouched buffer with huge pages. Faulting in a
// 32 MiB buffer one 4 KiB page at a time costs more than reading the file into it; with huge
// pages it is several times faster. Only whole pages inside the buffer are advised, so no
// neighbouring allocation is affected, and a refusal merely leaves the ordinary pages.
void advise_huge_pages(void* data, std::size_t size) {
  constexpr std::size_t worthwhile = std::size_t{4} << 20;
  if (size < worthwhile) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
  if (end <= begin) return;
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// The whole file, read into one buffer sized from fstat so that a large asset costs a single
// allocation and no copy. The byte beyond the reported size lets the read that meets end of file
// land in that buffer; files that report less than they hold (those of /proc, for instance)
// grow it as they are read. O_NONBLOCK keeps a FIFO swapped in after the path was resolved from
// stalling the request; it is refused because it is no longer a regular file.
std::optional<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& file) {
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;

  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(info.st_size) + 1);
  advise_huge_pages(bytes.data(), bytes.capacity());
  bytes.resize(bytes.capacity());
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) bytes.resize(std::max<std::size_t>(bytes.size() * 2, 4096));
    const auto got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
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

  auto bytes = read_whole_file(*file);
  if (!bytes) {
    answer.status = 500;
    return answer;
  }

  answer.headers.emplace_back("Content-Type", std::string(mime_type_for(*file)));
  answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
  answer.headers.emplace_back("Cache-Control", "no-cache");
  if (request.method != "HEAD") answer.body = std::move(*bytes);
  return answer;
}

}  // namespace korrin_desktop::protocol
