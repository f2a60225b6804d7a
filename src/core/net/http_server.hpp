#pragma once
// A small HTTP/1.1 server for loopback endpoints.
//
//   auto server = platform::HttpServer::bind_loopback(47615);       // 127.0.0.1, reuse, backlog 128
//   if (!server) { ... }
//   (*server)->serve([](std::unique_ptr<IncomingRequest> r) {        // returns at once
//     auto body = r->read_body(4096);                                // at most 4096 bytes
//     r->respond(200, {{"Content-Type", "text/plain"}}, "hello");    // once
//   });
//   (*server)->unblock();                                            // from any thread
//
// One event-loop thread per server accepts connections and reads every request head without
// blocking; no connection has a thread of its own while it waits for or sends a head. A complete,
// parsed head is handed to the handler of `serve` on a thread of its own, which reads the body
// (if it wants it) and answers; the connection then goes back to the loop to wait for its next
// head (keep-alive), to skip a small unread body first, or to be closed. So a slow body never
// stalls the loop, and a flood of connections costs descriptors, not threads.
//
// Every malformed or oversized head, every slow sender and every broken framing gets an error
// answer or a closed connection within a bounded time; nothing a client sends ends the server. A
// head must be complete within 5 seconds of its first byte (408), and a connection may stay
// silent for 30 seconds before a head and between kept-alive requests. A head with two Host fields
// is answered 400. A request that is dropped without an answer is answered with status 500 and an
// empty body, and its connection closed. An interim "100 Continue" goes out only when the holder
// of the request reads its body, so a request refused from its head alone never gets one.
//
// Connections are bounded (HttpConnectionLimits). While more than 256 are held, the idle ones
// (nothing of a request sent for 2 seconds) are closed, oldest first, within about half a second.
// At 1024 held, a new connection closes the one that the loop has held longest without a complete
// head, idle or half-sent alike, so that a client that sends its request at once is always
// admitted; only when every held connection has a request in flight is a new one answered 503 and
// closed. A connection with a request in flight is never closed for room.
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
#include "wire/unique_fd.hpp"

namespace korrin_desktop::platform {


class HttpConnection;

// One parsed request. It belongs to one thread at a time; it may move between threads.
class IncomingRequest {
 public:
  IncomingRequest(std::shared_ptr<HttpConnection> connection, std::string method, std::string target,
                  HttpHeaders headers, std::optional<std::uint64_t> content_length);
  IncomingRequest(const IncomingRequest&) = delete;
  IncomingRequest& operator=(const IncomingRequest&) = delete;
  ~IncomingRequest();

  // The method name and the request target exactly as sent.
  [[nodiscard]] const std::string& method() const { return method_; }
  [[nodiscard]] const std::string& target() const { return target_; }
  // The header fields in the order received, names as sent.
  [[nodiscard]] const HttpHeaders& headers() const { return headers_; }
  // The body's length as the head gives it (0 for a request without a body); none for a chunked
  // body, whose length shows only as it arrives. Known before a byte of the body is read.
  [[nodiscard]] std::optional<std::uint64_t> content_length() const { return content_length_; }

  // Reads the body, but never more than `limit` bytes: a longer body gives exactly its first
  // `limit` bytes, and the connection closes after the answer. Sends "100 Continue" first when the
  // client asked for it. Blocks the calling thread for at most the server's body deadline. Fails
  // when the client breaks the framing, stops sending or goes away. Call it at most once; a body
  // that is never read is skipped when small and known in length, and otherwise ends the
  // connection after the answer.
  [[nodiscard]] std::expected<std::string, std::string> read_body(std::size_t limit);

  // Sends the answer; later calls do nothing. Headers whose name is not an HTTP token or whose
  // value holds a line break or another control character but tab are left out. The server adds
  // `Date`, `Server`, the framing and, when the connection ends here, `Connection: close`; an
  // extra header `Connection: close` also ends it. A failure to send is not reported.
  void respond(int status, const HttpHeaders& headers, std::string_view body);

 private:
  std::shared_ptr<HttpConnection> connection_;
  std::string method_;
  std::string target_;
  HttpHeaders headers_;
  std::optional<std::uint64_t> content_length_;
  bool body_read_ = false;
  bool answered_ = false;
};

// Why a server takes no more requests: `unblock` was called, or its listening socket failed (after
// which it accepts nothing more).
enum class HttpStop { unblocked, failed };

using HttpHandler = std::function<void(std::unique_ptr<IncomingRequest>)>;

// The bounds on connections held at once (see above).
struct HttpConnectionLimits {
  std::size_t idle_from = 256;  // idle connections past this many held are closed
  std::size_t most = 1024;      // a new connection past this many closes the oldest without a head
};

class HttpServer {
 public:
  struct Core;

  // Listens on 127.0.0.1:`port` with address reuse and a backlog of 128. Fails when the port
  // cannot be bound.
  [[nodiscard]] static std::expected<std::unique_ptr<HttpServer>, std::string> bind_loopback(
      std::uint16_t port, HttpConnectionLimits limits = {});
  // Serves on `listening`, a TCP socket that listens already.
  [[nodiscard]] static std::expected<std::unique_ptr<HttpServer>, std::string> on_socket(
      UniqueFd listening, HttpConnectionLimits limits = {});

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  // Unblocks; the listening socket is closed once no connection of this server is left.
  ~HttpServer();

  // Starts the event loop, which from now on hands every request to `handler`, each on a thread
  // of its own (one per request in flight, without limit), until the server is unblocked or
  // fails; returns at once. False when no thread could be started. Call it once. Requests in the
  // handler when the server stops go on.
  [[nodiscard]] bool serve(HttpHandler handler);

  // None while the server takes requests (or was never served); afterwards why it stopped. Any
  // thread.
  [[nodiscard]] std::optional<HttpStop> stopped() const;

  // Takes no new request from now on: the listening socket refuses new connections and the
  // connections that wait for a head close. Requests already handed over can still read their
  // bodies and answer. Any thread.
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
