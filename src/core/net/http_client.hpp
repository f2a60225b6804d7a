#pragma once
// A blocking HTTP/1.1 client with TLS (libcurl over OpenSSL). One client serves one thread at a
// time. The clients of a thread share that thread's connections and TLS sessions, which outlive
// each call and each client: a series of calls to one server on one thread, each through a
// client of its own, keeps one connection open; no connection is used by two threads. A kept
// connection that the server or the proxy has closed is replaced by a new one, and a request
// that went out on it is sent again on the new one, unless it has a body of which a byte went
// out: that call fails with the connection's error instead.
//
//   platform::HttpClient client({.user_agent = platform::user_agent("0.4.0"), .time_limit = std::chrono::seconds(60)});
//   auto answer = client.send({.method = "POST", .url = url, .headers = {{"Content-Type", "application/json"}},
//                              .body = as_bytes(json_text)},
//                             10 * 1024 * 1024);
//   if (!answer) return std::unexpected("network: " + answer.error());   // could not talk HTTP
//   if (answer->status == 200 && !answer->body_too_large) use(answer->body);
//
// Streaming a large answer, sized once from its announced length:
//
//   platform::BodySink sink{
//       .on_head = [&](const HttpHead& head) { buffer.reserve(head.content_length.value_or(0)); return true; },
//       .on_data = [&](std::span<const std::uint8_t> bytes) { buffer.append(bytes); return true; }};
//   auto head = client.stream(request, sink);
//
// What every request does:
// - Certificate and host-name verification are always on. The certificate authorities are the
//   system's, and the standard OpenSSL variables replace them as OpenSSL itself would:
//   `SSL_CERT_FILE` in place of the system bundle file, `SSL_CERT_DIR` in place of the system
//   folder (/etc/ssl/certs).
// - The proxy comes from the environment by `proxy_from_environment` below.
// - Redirects are not followed (a 3xx is an answer like any other), and no content coding is
//   asked for, so bodies arrive exactly as the server sent them.
// - The time limit runs from the start of the call (name resolution included) to the end of the
//   answer's body.
// - The body is framed as libcurl reads it: a chunked body as chunked, also beside a
//   Content-Length; an answer whose Content-Length values differ is a broken answer.
// Any HTTP status is an answer. Only a failure to reach the server or to speak HTTP with it (name
// resolution, connection, TLS, the time limit, a broken answer) is an error, with the client's
// own text.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_header.hpp"

namespace korrin_desktop::platform {


struct HttpRequest {
  std::string method = "GET";
  // Sent as written: the path's "." and ".." segments are not removed.
  std::string url;
  // Sent in this order, after the client's own User-Agent (a "User-Agent" here replaces it).
  std::vector<HttpHeader> headers;
  // The body, read in place: the caller keeps the bytes alive until the call returns. None sends
  // no body; an empty span sends "Content-Length: 0".
  std::optional<std::span<const std::uint8_t>> body;
};

// The status line and headers of an answer.
struct HttpHead {
  int status = 0;
  // Names lower-cased, values without surrounding white space, in the order received.
  std::vector<HttpHeader> headers;
  // The body's length as the answer frames it (`announced_body_length`), when it gives one.
  std::optional<std::uint64_t> content_length;

  // The first value of the header `name` (lower case), or nullptr.
  [[nodiscard]] const std::string* header(std::string_view name) const;
};

struct HttpResponse : HttpHead {
  std::string body;
  // The body went past the caller's bound: the transfer was stopped there and `body` holds a
  // prefix only.
  bool body_too_large = false;
  // Bytes of the body received (for a stream, handed to the sink).
  std::uint64_t body_size = 0;
};

// Receives an answer as it arrives. `on_head` runs once, after the headers and before the first
// body byte (also when the body is empty); `on_data` runs with each piece of the body. Either may
// return false to stop the transfer, which then ends with an error.
struct BodySink {
  std::function<bool(const HttpHead&)> on_head;
  std::function<bool(std::span<const std::uint8_t>)> on_data;
};

struct HttpClientOptions {
  std::string user_agent;
  // Zero: no limit.
  std::chrono::milliseconds time_limit{0};
};

// The text of the error a call ends with when a sink or a bound stopped it.
inline constexpr std::string_view kTransferStopped = "the transfer was stopped by its receiver";
// The text of the error a call ends with when its answer names two different body lengths.
inline constexpr std::string_view kConflictingLengths = "the answer gives differing Content-Length values";

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options);
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  // The answer with its body collected, up to `body_limit` bytes (see `body_too_large`).
  [[nodiscard]] std::expected<HttpResponse, std::string> send(const HttpRequest& request, std::size_t body_limit);
  // The answer's body goes to `sink`; the returned response holds no body.
  [[nodiscard]] std::expected<HttpResponse, std::string> stream(const HttpRequest& request, BodySink& sink);
  // A GET whose body, when the status is 2xx, is written to `fd` at its current offset. The call
  // fails, having written at most `max_bytes`, when the body is announced or turns out larger.
  // Another status is returned without its body being written.
  [[nodiscard]] std::expected<HttpResponse, std::string> get_to_fd(const std::string& url,
                                                                   const std::vector<HttpHeader>& headers, int fd,
                                                                   std::uint64_t max_bytes);

 private:
  struct Handle;
  [[nodiscard]] std::expected<HttpResponse, std::string> perform(const HttpRequest& request, BodySink& sink);

  HttpClientOptions options_;
  std::unique_ptr<Handle> handle_;
};

// The length of an answer's body as its head frames it (RFC 9112, section 6.3), from headers with
// lower-cased names: none when a Transfer-Encoding stands (the body is read as chunked, and any
// Content-Length is ignored), when there is no Content-Length, or when a value is no number
// (which libcurl refuses with its own text). Repeated fields and lists that name one length
// ("5, 5") give it; lengths that differ are an error, kConflictingLengths, since the body's end
// cannot be known.
[[nodiscard]] std::expected<std::optional<std::uint64_t>, std::string> announced_body_length(const HttpHeaders& headers);

// Looks an environment variable up: none when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
[[nodiscard]] std::optional<std::string> process_env(std::string_view name);

struct ProxySetting {
  // The proxy for every request, with its scheme; empty to connect directly.
  std::string proxy;
  // Comma-separated hosts reached directly.
  std::string no_proxy;
};

// The first of ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy that holds a
// usable proxy address (an unset variable, or one that is not, is passed over); an address
// without a scheme is an HTTP proxy. NO_PROXY, or no_proxy when NO_PROXY is unset, names the hosts
// that bypass it.
[[nodiscard]] ProxySetting proxy_from_environment(const EnvLookup& env);
// The address as the client uses it ("http://" added when it has no scheme), or none when it is
// not a proxy the client can use: empty, an unknown scheme (http, https, socks4, socks4a, socks5
// and socks5h are known), no host, a bad port, or a path, query or fragment.
[[nodiscard]] std::optional<std::string> usable_proxy(std::string_view address);

}  // namespace korrin_desktop::platform
