// The shell's command transport, in a program built on the shell's own application layer
// (AppBuilder, WindowBuilder, the command table and runner, the invoke extension and its replies),
// with a table of commands of its own in place of the shell's:
//
//   bench_read   answers with the bytes of TRANSPORT_BENCH_FILE, handing the opened file's
//                descriptor as an FdReply: the bytes move once, page cache to the page's array.
//   bench_write  takes the page's bytes (InvokeRequest::body as platform::Bytes), writes them to a
//                temporary file in TRANSPORT_BENCH_OUT, fsyncs it and renames it to the name in
//                the x-bench-name header; answers with the time each step took.
//   bench_info   answers at once with a fixed JSON object of the size of the shell's kr_info
//                answer: the application layer's small round trip without the shell's commands.
//
//   TRANSPORT_BENCH_ROOT=WEBROOT [TRANSPORT_BENCH_FILE=FILE TRANSPORT_BENCH_OUT=DIR]
//   [TRANSPORT_BENCH_START=index.html#fragment] build/transport_bench
//
// The page is korrin://localhost/index.html under WEBROOT (or TRANSPORT_BENCH_START under it);
// bench/bytes.py and bench/invoke.py write it and run this program.
// The program lives in the build folder itself, because the application layer loads the invoke
// extension from <resource folder>/webext and a build tree's resource folder is the folder that
// holds CMakeCache.txt.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/command_table.hpp"
#include "app/reply.hpp"
#include "net/url.hpp"
#include "app/window.hpp"

namespace {

using namespace korrin_desktop;

// Of the size and shape of the shell's kr_info answer, as the bare floors of bench/invoke.py answer.
constexpr const char* kInfoReply =
    R"({"app":"","name":"Dunmere","platform":"linux","shell":"0.4.0","suite":false,"version":"","windowId":"main"})";

struct Settings {
  std::filesystem::path root;
  std::string file;          // empty: bench_read is refused
  std::filesystem::path out;  // empty: bench_write is refused
  std::string start;
};

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

const Settings& settings() {
  static const Settings s = [] {
    Settings out{env_or("TRANSPORT_BENCH_ROOT", ""), env_or("TRANSPORT_BENCH_FILE", ""),
                 env_or("TRANSPORT_BENCH_OUT", ""), env_or("TRANSPORT_BENCH_START", "index.html")};
    if (out.root.empty()) {
      std::fprintf(stderr, "transport_bench: TRANSPORT_BENCH_ROOT is not set\n");
      std::exit(2);
    }
    return out;
  }();
  return s;
}

std::string os_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

double epoch_ms() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Only the page is served, on the main thread: it is small and not what is timed.
void serve_page(platform::App&, platform::SchemeRequest request, platform::SchemeResponder responder) {
  platform::SchemeAnswer answer;
  const auto url = platform::Url::parse(request.uri);
  std::string path = url ? url->path() : "";
  if (path.empty() || path == "/") path = "/index.html";
  std::ifstream in;
  if (path.find("..") == std::string::npos) in.open(settings().root / path.substr(1), std::ios::binary);
  if (in) {
    answer.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    answer.headers.emplace_back("Content-Type", path.ends_with(".html") ? "text/html; charset=utf-8"
                                                                        : "application/octet-stream");
  } else {
    answer.status = 404;
    answer.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    const std::string text = "Not found";
    answer.body.assign(text.begin(), text.end());
  }
  std::move(responder).respond(std::move(answer));
}

platform::CommandResult bench_read(platform::CommandCall&) {
  if (settings().file.empty()) return std::unexpected("TRANSPORT_BENCH_FILE is not set");
  const int fd = ::open(settings().file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error("open"));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    ::close(fd);
    return std::unexpected(os_error("fstat"));
  }
  return platform::FdReply{.fd = platform::UniqueFd(fd), .size = static_cast<std::uint64_t>(info.st_size)};
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The same steps as the plain-C floor (bench/bytes_floor.c), timed the same way.
platform::CommandResult bench_write(platform::CommandCall& call) {
  const platform::InvokeRequest& request = call.request();
  const double entered = epoch_ms();
  const auto* bytes = std::get_if<platform::Bytes>(&request.body);
  const std::string* name = request.header("x-bench-name");
  if (bytes == nullptr) return std::unexpected("bench_write needs bytes");
  if (settings().out.empty()) return std::unexpected("TRANSPORT_BENCH_OUT is not set");
  if (name == nullptr || name->empty() || name->find('/') != std::string::npos || name->starts_with("."))
    return std::unexpected("bench_write needs a plain file name in x-bench-name");
  const auto tmp = settings().out / ("." + *name + ".tmp");
  const auto target = settings().out / *name;

  auto t = std::chrono::steady_clock::now();
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(os_error("open"));
  const double open_ms = ms_since(t);
  t = std::chrono::steady_clock::now();
  if (!write_all(fd, bytes->data(), bytes->size())) {
    ::close(fd);
    return std::unexpected(os_error("write"));
  }
  const double write_ms = ms_since(t);
  t = std::chrono::steady_clock::now();
  if (::fsync(fd) != 0) {
    ::close(fd);
    return std::unexpected(os_error("fsync"));
  }
  const double fsync_ms = ms_since(t);
  t = std::chrono::steady_clock::now();
  if (::close(fd) != 0) return std::unexpected(os_error("close"));
  const double close_ms = ms_since(t);
  t = std::chrono::steady_clock::now();
  if (::rename(tmp.c_str(), target.c_str()) != 0) return std::unexpected(os_error("rename"));
  const double rename_ms = ms_since(t);

  const nlohmann::json reply = {
      {"bytes", bytes->size()},     {"open_ms", open_ms},   {"write_ms", write_ms},     {"fsync_ms", fsync_ms},
      {"close_ms", close_ms},       {"rename_ms", rename_ms}, {"entered_epoch_ms", entered},
      {"left_epoch_ms", epoch_ms()},
  };
  return reply;
}

platform::CommandResult bench_info(platform::CommandCall&) { return platform::JsonText{kInfoReply}; }

constexpr platform::CommandEntry kCommands[] = {
    {"bench_info", platform::RunsOn::main_thread, bench_info},
    {"bench_read", platform::RunsOn::main_thread, bench_read},
    {"bench_write", platform::RunsOn::main_thread, bench_write},
};

platform::Manifest manifest() {
  platform::Manifest m;
  m.product_name = "transport_bench";
  m.main_binary_name = "transport_bench";
  m.version = "0";
  m.identifier = "app.korrin.transport_bench";
  return m;
}

}  // namespace

int main() {
  (void)settings();
  platform::AppBuilder builder;
  // The invoke extension gives its function only to documents of korrin://localhost.
  builder.register_asynchronous_uri_scheme("korrin", serve_page);
  static const auto* commands = new platform::CommandTable(*platform::CommandTable::build({kCommands}));
  builder.commands(*commands);
  builder.setup([](platform::App& app) -> std::expected<void, std::string> {
    auto built = platform::WindowBuilder(app, "main", "korrin://localhost/" + settings().start)
                     .title("transport_bench")
                     .commands_from([](std::string_view uri) { return uri.starts_with("korrin://localhost/"); })
                     .inner_size({1440, 900})
                     .build();
    if (!built) return std::unexpected(built.error());
    return {};
  });
  auto app = builder.build(manifest());
  if (!app) {
    std::fprintf(stderr, "transport_bench failed to start: %s\n", app.error().c_str());
    return 1;
  }
  return (*app)->run();
}
