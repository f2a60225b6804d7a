#pragma once
// A small threaded HTTP/1.1 server for loopback endpoints.
//
//   auto server = platform::HttpServer::bind_loopback(47615);       // 127.0.0.1, reuse, backlog 128
//   if (!server) { ... }
//   (*server)->serve([](std::unique_ptr<IncomingRequest> r) {        // blocks until unblocked
//     auto body = r->read_body(4096);                                // at most 4096 bytes
//     r->respond(200, {{"Content-Type", "text/plain"}}, "hello");    // once
//   });
//   (*server)->unblock();                                            // from any thread
//
// The server runs a listening thread and one thread per connection, which reads and parses each
// request head under a deadline and runs the handler of `serve` with it on that thread. The body is read later by whoever holds the request, so a slow body never
// stalls the queue. Every malformed or
// oversized head, every slow sender and every broken framing gets an error answer or a closed
// connection within a bounded time; nothing a client sends ends the server. A request that is
// dropped without an answer is answered with status 500 and an empty body, and its connection
// closed. A head with two Host fields is answered 400.
//
// Idle connections (connected, nothing of a request sent for 2 seconds) are bounded: while more
// than 256 connections are held, the idle ones are closed, oldest first, within about half a
// second, so that a flood of idle connections soon holds at most 256 threads. At 1024 held, a new
// connection closes the oldest idle one however young, and with none idle it is answered 503 and
// closed by the listening thread, with no thread of its own. A connection that is sending a
// request or has one in flight is never closed for room (HttpConnectionLimits).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_header.hpp"

namespace korrin_desktop::platform {


class HttpConnection;

// One parsed request. It belongs to one thread at a time; it may move between threads.
class IncomingRequest {
 public:
  IncomingRequest(std::shared_ptr<HttpConnection> connection, std::string method, std::string target,
              HttpHeaders headers);
  IncomingRequest(const IncomingRequest&) = delete;
  IncomingRequest& operator=(const IncomingRequest&) = delete;
  ~IncomingRequest();

  // The method name and the request target exactly as sent.
  [[nodiscard]] const std::string& method() const { return method_; }
  [[nodiscard]] const std::string& target() const { return target_; }
  // The header fields in the order received, names as sent.
  [[nodiscard]] const HttpHeaders& headers() const { return headers_; }

  // Reads the body, but never more than `limit` bytes: a longer body gives exactly its first
  // `limit` bytes, and the connection closes after the answer. Blocks the calling thread for at
  // most the server's body deadline. Fails when the client breaks the framing, stops sending or
  // goes away. Call it at most once.
  [[nodiscard]] std::expected<std::string, std::string> read_body(std::size_t limit);

  // Sends the answer; later calls do nothing. Headers whose name is not an HTTP token or whose
  // value holds a line break or another control character but tab are left out. The server adds
  // `Date`, `Server`, the framing and, when the connection ends here, `Connection: close`; an
  // extra header `Connection: close` also ends it. A failure to send is not reported.
  void respond(int status, const HttpHeaders& headers, std::string_view body);

  [[nodiscard]] bool answered() const { return answered_; }

 private:
  std::shared_ptr<HttpConnection> connection_;
  std::string method_;
  std::string target_;
  HttpHeaders headers_;
  bool body_read_ = false;
  bool answered_ = false;
};

// Why `next` gave no request, or `serve` ended.
enum class HttpStop { unblocked, failed };

using HttpHandler = std::function<void(std::unique_ptr<IncomingRequest>)>;

// The bounds on connections held at once (see above).
struct HttpConnectionLimits {
  std::size_t idle_from = 256;  // idle connections past this many held are closed
  std::size_t most = 1024;      // with none idle, a new connection past this many is answered 503
};

class HttpServer {
 public:
  struct Core;

  // Listens on 127.0.0.1:`port` with address reuse and a backlog of 128 and starts the listening
  // thread. Fails when the port cannot be bound.
  [[nodiscard]] static std::expected<std::unique_ptr<HttpServer>, std::string> bind_loopback(
      std::uint16_t port, HttpConnectionLimits limits = {});

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  // Unblocks; the listening socket is closed once no connection of this server is left.
  ~HttpServer();

  // Runs `handler` for every request, each on the thread of its own connection (one thread per
  // connection, so one per request in flight, without limit), until the server is unblocked or
  // fails; blocks the calling thread until then. Requests in the handler when it ends go on.
  [[nodiscard]] HttpStop serve(HttpHandler handler);

  // Makes `serve` return at once, now and later, and takes no new request: the listening socket
  // refuses new connections and idle connections close. Requests already handed over can still
  // read their bodies and answer. Any thread.
  void unblock();

  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  HttpServer(std::shared_ptr<Core> core, std::uint16_t port) : core_(std::move(core)), port_(port) {}
  std::shared_ptr<Core> core_;
  std::uint16_t port_;
};

// The reason phrase of a status code ("OK", "Not Found"); "Unknown" for codes without one.
[[nodiscard]] std::string_view http_reason(int status);
// Whether `name` is an HTTP token and `value` holds no control character but tab.
[[nodiscard]] bool valid_http_header(std::string_view name, std::string_view value);

}  // namespace korrin_desktop::platform
