#include "net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/ascii.hpp"
#include "net/header_lookup.hpp"
#include "wire/write_all.hpp"

namespace korrin_desktop::platform {
namespace {

constexpr std::array<std::string_view, 6> kProxyVariables = {"ALL_PROXY",   "all_proxy",  "HTTPS_PROXY",
                                                             "https_proxy", "HTTP_PROXY", "http_proxy"};
constexpr std::array<std::string_view, 6> kProxySchemes = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
// Fewer, larger pieces for big bodies; libcurl's default is 16 KiB.
constexpr long kReceiveBuffer = 512 * 1024;

// What is trimmed off a header line as libcurl hands it, and off its values: HTTP's optional white
// space and the line's own CR LF.
constexpr std::string_view kHeaderLineBlanks = " \t\r\n";

bool valid_header(const HttpHeader& header) {
  if (!is_http_token(header.name)) return false;
  return std::ranges::none_of(header.value, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool valid_port(std::string_view text) {
  if (text.empty() || !std::ranges::all_of(text, is_ascii_digit)) return false;
  auto port = parse_u64(text);
  return port && *port >= 1 && *port <= 65535;
}

bool valid_host_name(std::string_view host) {
  return !host.empty() && std::ranges::all_of(host, [](char c) {
    return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_';
  });
}

// "host", "host:port", "[v6]" or "[v6]:port", after any user information.
bool valid_authority(std::string_view authority) {
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    const auto rest = authority.substr(close + 1);
    return rest.empty() || (rest.starts_with(':') && valid_port(rest.substr(1)));
  }
  const auto colon = authority.find(':');
  if (colon == std::string_view::npos) return valid_host_name(authority);
  return valid_host_name(authority.substr(0, colon)) && valid_port(authority.substr(colon + 1));
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one transfer collects between libcurl's callbacks.
struct Transfer {
  BodySink* sink = nullptr;
  HttpResponse response;
  bool head_done = false;
  bool stopped = false;
  // Why the answer's framing could not be read, when it could not.
  std::optional<std::string> broken;
  // The request's body, and how much of it libcurl has taken.
  std::span<const std::uint8_t> body;
  std::size_t body_sent = 0;
  // The call's error buffer, and what the call failed with when its request was not sent again.
  const char* error = nullptr;
  std::optional<std::string> not_resent;
};

// libcurl's own text for a connection that ended before any byte of the answer.
constexpr std::string_view kNoAnswer = "Empty reply from server";

// False when the answer cannot be read as framed: the transfer then ends with `broken`.
bool finish_head(Transfer& t) {
  t.head_done = true;
  auto length = announced_body_length(t.response.headers);
  if (!length) {
    t.broken = std::move(length).error();
    return false;
  }
  t.response.content_length = *length;
  return true;
}

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t.head_done) return n;  // trailers of a chunked body
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 1xx answer's headers are dropped.
    t.response.headers.clear();
    const auto blank = line.find(' ');
    t.response.status = 0;
    if (blank != std::string_view::npos) {
      const auto code = line.substr(blank + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), t.response.status);
    }
    return n;
  }
  if (ascii_trim(line, kHeaderLineBlanks).empty()) {
    if (t.response.status < 200) return n;  // end of an interim answer
    if (!finish_head(t)) return 0;
    if (t.sink->on_head && !t.sink->on_head(t.response)) {
      t.stopped = true;
      return 0;
    }
    return n;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation of the previous header.
    if (!t.response.headers.empty())
      t.response.headers.back().value += " " + std::string(ascii_trim(line, kHeaderLineBlanks));
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t.response.headers.push_back(
      {ascii_lower(line.substr(0, colon)), std::string(ascii_trim(line.substr(colon + 1), kHeaderLineBlanks))});
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  t.response.body_size += n;
  if (t.sink->on_data && !t.sink->on_data({reinterpret_cast<const std::uint8_t*>(data), n})) {
    t.stopped = true;
    return 0;
  }
  return n;
}

struct HeaderList {
  curl_slist* list = nullptr;
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) return false;
    list = grown;
    return true;
  }
};

std::expected<void, std::string> fill_headers(HeaderList& out, const HttpRequest& request) {
  for (const auto& h : request.headers) {
    if (!valid_header(h)) return std::unexpected("invalid request header " + h.name);
    // libcurl sends "Name;" as a header with an empty value; "Name:" would remove it.
    if (!out.add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) return std::unexpected("out of memory");
  }
  // libcurl's own additions that would change what the server sees: a form content type on
  // bodies the caller did not type, and a wait for "100 Continue" before large bodies.
  if (request.body && !find_header(request.headers, "content-type") && !out.add("Content-Type:"))
    return std::unexpected("out of memory");
  if (!out.add("Expect:")) return std::unexpected("out of memory");
  return {};
}

// The body is read in place, never copied whole. libcurl reopens a kept connection that turns
// out dead and sends the request again; from the first body byte on, the server may have acted
// on the request, so the rewind that a second sending needs is refused and the call fails with
// the connection's error instead.
size_t on_read_body(char* buffer, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = std::min(size * count, t.body.size() - t.body_sent);
  std::memcpy(buffer, t.body.data() + t.body_sent, n);
  t.body_sent += n;
  return n;
}

int on_seek_body(void* user, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(user);
  if (origin == SEEK_SET && offset == 0 && t.body_sent == 0) return CURL_SEEKFUNC_OK;
  // The reason the connection failed, when libcurl gave one; it gives none for a connection that
  // just ended, and would name this refusal instead.
  t.not_resent = t.error[0] != '\0' ? std::string(t.error) : std::string(kNoAnswer);
  return CURL_SEEKFUNC_CANTSEEK;
}

void set_body_reader(CURL* curl, std::span<const std::uint8_t> body, Transfer& transfer) {
  transfer.body = body;
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read_body);
  curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, on_seek_body);
  curl_easy_setopt(curl, CURLOPT_SEEKDATA, &transfer);
}

void set_method(CURL* curl, const HttpRequest& request, Transfer& transfer) {
  static const std::uint8_t kEmpty = 0;
  if (request.body) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    set_body_reader(curl, *request.body, transfer);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    return;
  }
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, &kEmpty);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

// OpenSSL's own variables replace its default bundle file and folder; libcurl sets the Debian
// defaults explicitly, so the variables are applied here the same way.
void set_trust(CURL* curl) {
  if (auto file = process_env("SSL_CERT_FILE"); file && !file->empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, file->c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, file->c_str());
  }
  if (auto dir = process_env("SSL_CERT_DIR"); dir && !dir->empty()) {
    curl_easy_setopt(curl, CURLOPT_CAPATH, dir->c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY_CAPATH, dir->c_str());
  }
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
}

bool write_to(int fd, std::span<const std::uint8_t> bytes, std::string& error) {
  const auto written = write_all(fd, bytes);
  if (written) return true;
  const int code = written.error() == kWroteNothing ? EIO : written.error();
  error = std::string("write: ") + std::strerror(code);
  return false;
}

// The connections of one thread. Every client's calls on a thread run on the thread's one libcurl
// handle, whose connections and TLS sessions outlive each call (curl_easy_reset keeps them), so
// that a series of calls to one server pays for one connection and one full handshake. The
// handle serves one proxy setting and one server at a time: a call through another proxy (the
// environment is read on every call), with another no-proxy list or to another server starts a
// new handle, which closes the last one's connection. The handle never leaves its thread: no
// connection is shared between threads, and a thread that ends closes its own.
struct ThreadHandle {
  CURL* curl = nullptr;
  // The proxy setting and the server of the kept connection.
  std::string key;
  bool busy = false;
  ThreadHandle() = default;
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;
  ~ThreadHandle() { drop(); }
  void drop() {
    if (curl != nullptr) curl_easy_cleanup(curl);
    curl = nullptr;
  }
};

// "scheme://authority" of a URL, as written.
std::string_view origin_of(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return url;
  return url.substr(0, url.find_first_of("/?#", sep + 3));
}

std::string connection_key(const ProxySetting& proxy, std::string_view url) {
  return proxy.proxy + '\n' + proxy.no_proxy + '\n' + std::string(origin_of(url));
}

// A handle for one call: the thread's, or, for a call made from inside another call's callbacks
// while the thread's is busy, `own`, the client's own.
class HandleLease {
 public:
  HandleLease(CURL*& own, std::string key) {
    thread_local ThreadHandle shared;
    if (!shared.busy) {
      if (shared.key != key) shared.drop();
      if (shared.curl == nullptr) shared.curl = curl_easy_init();
      shared.key = std::move(key);
      shared.busy = shared.curl != nullptr;
      if (shared.busy) {
        shared_ = &shared;
        curl_ = shared.curl;
        return;
      }
    }
    if (own == nullptr) own = curl_easy_init();
    curl_ = own;
  }
  HandleLease(const HandleLease&) = delete;
  HandleLease& operator=(const HandleLease&) = delete;
  ~HandleLease() {
    if (shared_ != nullptr) shared_->busy = false;
  }
  [[nodiscard]] CURL* get() const { return curl_; }

 private:
  ThreadHandle* shared_ = nullptr;
  CURL* curl_ = nullptr;
};

}  // namespace

const std::string* HttpHead::header(std::string_view name) const {
  for (const auto& h : headers)
    if (h.name == name) return &h.value;
  return nullptr;
}

struct HttpClient::Handle {
  CURL* curl = nullptr;
  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)), handle_(std::make_unique<Handle>()) {
  init_curl_once();
}

HttpClient::~HttpClient() = default;

std::expected<HttpResponse, std::string> HttpClient::perform(const HttpRequest& request, BodySink& sink) {
  const ProxySetting proxy = proxy_from_environment(process_env);
  const HandleLease lease(handle_->curl, connection_key(proxy, request.url));
  CURL* curl = lease.get();
  if (curl == nullptr) return std::unexpected("the HTTP client could not start");
  // Forgets the last call's settings but keeps its connections and TLS sessions for reuse.
  curl_easy_reset(curl);

  HeaderList headers;
  if (auto filled = fill_headers(headers, request); !filled) return std::unexpected(filled.error());
  std::array<char, CURL_ERROR_SIZE> error{};
  Transfer transfer{.sink = &sink, .error = error.data()};

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // The path goes out as the caller wrote it: libcurl would otherwise remove "." and ".."
  // segments, so that the server saw another path than the one the caller checked.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error.data());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.time_limit.count()));
  // An empty proxy also keeps libcurl from reading the environment by its own, different rule.
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  set_trust(curl);
  set_method(curl, request, transfer);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

  const CURLcode code = curl_easy_perform(curl);
  std::string failure = error[0] != '\0' ? std::string(error.data()) : curl_easy_strerror(code);
  // The handle outlives this call's header list, buffers and callbacks' data: let go of them.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_READDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_SEEKDATA, nullptr);
  if (transfer.broken) return std::unexpected(std::move(*transfer.broken));
  if (transfer.stopped) return std::unexpected(std::string(kTransferStopped));
  if (transfer.not_resent) return std::unexpected(std::move(*transfer.not_resent));
  if (code != CURLE_OK) return std::unexpected(std::move(failure));
  if (!transfer.head_done) {
    // An answer without a body ends without the blank line having been seen by this side.
    if (transfer.response.status < 200) return std::unexpected("the server's answer had no status");
    if (!finish_head(transfer)) return std::unexpected(std::move(*transfer.broken));
    if (sink.on_head && !sink.on_head(transfer.response)) return std::unexpected(std::string(kTransferStopped));
  }
  return std::move(transfer.response);
}

std::expected<HttpResponse, std::string> HttpClient::send(const HttpRequest& request, std::size_t body_limit) {
  std::optional<HttpHead> head;
  std::string body;
  bool too_large = false;
  BodySink sink{
      .on_head =
          [&](const HttpHead& h) {
            head = h;
            if (h.content_length) body.reserve(static_cast<size_t>(std::min<std::uint64_t>(*h.content_length, body_limit)));
            return true;
          },
      .on_data =
          [&](std::span<const std::uint8_t> bytes) {
            const size_t room = body_limit - body.size();
            body.append(reinterpret_cast<const char*>(bytes.data()), std::min(room, bytes.size()));
            if (bytes.size() <= room) return true;
            too_large = true;
            return false;
          },
  };
  auto answer = perform(request, sink);
  if (!answer && !too_large) return answer;
  HttpResponse response;
  if (answer) {
    response = std::move(*answer);
  } else {
    // Stopped at the bound: still an answer, marked as cut.
    static_cast<HttpHead&>(response) = std::move(*head);
    response.body_size = body.size();
  }
  response.body = std::move(body);
  response.body_too_large = too_large;
  return response;
}

std::expected<HttpResponse, std::string> HttpClient::stream(const HttpRequest& request, BodySink& sink) {
  return perform(request, sink);
}

std::expected<HttpResponse, std::string> HttpClient::get_to_fd(const std::string& url,
                                                               const std::vector<HttpHeader>& headers, int fd,
                                                               std::uint64_t max_bytes) {
  std::optional<HttpHead> head;
  std::string failure;
  std::uint64_t written = 0;
  BodySink sink{
      .on_head =
          [&](const HttpHead& h) {
            head = h;
            if (h.status < 200 || h.status > 299) return false;  // not a download: leave the file alone
            if (h.content_length && *h.content_length > max_bytes) {
              failure = "the download is larger than " + std::to_string(max_bytes) + " bytes";
              return false;
            }
            return true;
          },
      .on_data =
          [&](std::span<const std::uint8_t> bytes) {
            if (written + bytes.size() > max_bytes) {
              failure = "the download is larger than " + std::to_string(max_bytes) + " bytes";
              return false;
            }
            written += bytes.size();
            return write_to(fd, bytes, failure);
          },
  };
  auto answer = perform({.method = "GET", .url = url, .headers = headers}, sink);
  if (answer) return answer;
  if (!failure.empty()) return std::unexpected(failure);
  if (head && (head->status < 200 || head->status > 299)) {
    HttpResponse response;
    static_cast<HttpHead&>(response) = std::move(*head);
    return response;
  }
  return answer;
}

std::expected<std::optional<std::uint64_t>, std::string> announced_body_length(const HttpHeaders& headers) {
  // libcurl reads a chunked body as chunked whatever length stands beside it, as RFC 9112 asks;
  // a length announced to the receiver then would be a length that the body does not have.
  if (find_header(headers, "transfer-encoding") != nullptr) return std::nullopt;
  std::optional<std::uint64_t> length;
  bool unreadable = false;
  for (const auto& header : headers) {
    if (header.name != "content-length") continue;
    // A list ("5, 5") names one length as often as a repeated field does.
    for (std::string_view rest = header.value; !unreadable;) {
      const auto comma = rest.find(',');
      const auto value = parse_u64(ascii_trim(rest.substr(0, comma), kHeaderLineBlanks));
      if (!value) {
        unreadable = true;
      } else if (length && *length != *value) {
        // libcurl itself would take one of them; which one is the body's cannot be known.
        return std::unexpected(std::string(kConflictingLengths));
      } else {
        length = value;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // A value that is no number is libcurl's to refuse, with its own text, as it always did.
  if (unreadable) return std::nullopt;
  return length;
}

std::optional<std::string> process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> usable_proxy(std::string_view address) {
  if (address.empty()) return std::nullopt;
  std::string scheme = "http";
  std::string_view rest = address;
  if (const auto sep = address.find("://"); sep != std::string_view::npos) {
    scheme = ascii_lower(address.substr(0, sep));
    rest = address.substr(sep + 3);
    if (std::ranges::find(kProxySchemes, scheme) == kProxySchemes.end()) return std::nullopt;
  }
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.find_first_of("/?#") != std::string_view::npos || !valid_authority(rest)) return std::nullopt;
  return scheme + "://" + std::string(rest);
}

ProxySetting proxy_from_environment(const EnvLookup& env) {
  ProxySetting setting;
  for (const auto name : kProxyVariables) {
    const auto value = env(name);
    if (!value) continue;
    if (auto proxy = usable_proxy(*value)) {
      setting.proxy = std::move(*proxy);
      break;
    }
  }
  auto no_proxy = env("NO_PROXY");
  if (!no_proxy) no_proxy = env("no_proxy");
  setting.no_proxy = no_proxy.value_or("");
  return setting;
}

}  // namespace korrin_desktop::platform
