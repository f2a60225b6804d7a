#pragma once
// The packets of the invoke socket: each web page's extension and the shell share one
// SOCK_SEQPACKET socket pair, handed to the page once with a WebKit user message; every call and
// every answer is then one packet on it, read by each side's main loop. That leaves WebKit's IPC
// threads out of the round trip, which measured three times faster than a user message per call.
//
//   wire::Call call{.id = 7, .name = "kr_info", .body = "{}"};
//   wire::Outbox outbox;
//   outbox.send(socket, wire::encode(call), {});        // queues if the socket is full
//   ...
//   auto packet = wire::receive(socket);                 // on the other side, when readable
//   auto got = wire::decode_call(packet->data);
//
// Both ends are this same build, so integers travel in the machine's own byte order. A message
// longer than kInlineLimit travels in a sealed memory file sent with a short packet, so no packet
// ever outgrows the socket's buffer. Raw byte bodies and byte answers of any size can travel as a
// descriptor of their own; the packet then carries only their offset and size. Nothing here uses
// GLib or WebKit: the web-process extension links it too.

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "unique_fd.hpp"

namespace korrin_desktop::platform::wire {

// Messages longer than this travel in a memory file.
inline constexpr std::size_t kInlineLimit = 16 * 1024;
// Byte bodies and answers up to this size travel inside the message; larger ones as a descriptor.
inline constexpr std::size_t kInlineBytes = 8 * 1024;
// No packet on the socket is longer: a message of kInlineLimit and its framing.
inline constexpr std::size_t kMaxPacket = kInlineLimit + 16;
// No message, spilled or not, is longer: no call or answer of this system comes near it, and the
// reader has to hold all of it. A longer one breaks the socket, so senders refuse it first.
inline constexpr std::uint64_t kMaxMessage = std::uint64_t{1} << 30;
// A packet carries at most this many descriptors (a spilled message and a byte body).
inline constexpr std::size_t kMaxFds = 2;

// A call from a page.
struct Call {
  enum class Body : std::uint8_t {
    Json = 0,        // `body` is the argument's JSON text
    Bytes = 1,       // `body` is the raw bytes
    BytesInFd = 2,   // the raw bytes are the first `body_size` bytes of the packet's descriptor
  };
  std::uint64_t id = 0;
  std::string_view name;
  Body kind = Body::Json;
  std::string_view body;
  std::uint64_t body_size = 0;
  std::vector<std::pair<std::string_view, std::string_view>> headers;
};

// The answer to one call.
struct Answer {
  enum class Kind : std::uint8_t {
    Json = 0,       // `text` is the value's JSON text
    Error = 1,      // `text` is the rejection's text
    Bytes = 2,      // `text` is the raw bytes
    BytesInFd = 3,  // `size` bytes at `offset` of the packet's descriptor
    Script = 4,     // not an answer: `text` is a script to run in the page's main frame (id 0)
    // Not an answer: a relayed control message for the page's `__krDesktopControl`. `id` is the
    // relay's id; `text` is the session's id (its first `size` bytes) and then the message's
    // JSON text, which the page parses as data. `offset` names the answer socket on which the
    // page's answer goes straight to the waiting request thread; the packet's one descriptor is
    // that socket's page end, the first time the shell names it (app/relay_answers.hpp).
    Relay = 5,
    // The head of a byte answer whose bytes follow on a stream socket of their own, the
    // packet's one descriptor, as they arrive: `offset` is the answer's status, `size` its
    // announced length (kUnknownLength when it has none) and `text` its head's JSON text. The
    // call is then settled by a StreamEnd, or rejected by an Error, with the same id.
    StreamHead = 6,
    // The end of a streamed answer: `size` bytes were written, and the stream is closed.
    StreamEnd = 7,
  };
  std::uint64_t id = 0;
  Kind kind = Kind::Json;
  std::string_view text;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// The bytes that encode(Answer) writes before an answer's text: id, kind, offset and size.
inline constexpr std::size_t kAnswerHeadSize = 2 * sizeof(std::uint64_t) + 1 + sizeof(std::uint64_t);

// The announced length of a streamed answer that has none (a chunked body, say).
inline constexpr std::uint64_t kUnknownLength = ~std::uint64_t{0};

// The views of a decoded message point into the text it was decoded from.
[[nodiscard]] std::string encode(const Call& call);
[[nodiscard]] std::string encode(const Answer& answer);
[[nodiscard]] std::expected<Call, std::string> decode_call(std::string_view message);
[[nodiscard]] std::expected<Answer, std::string> decode_answer(std::string_view message);

// One received message and the descriptors that came with it (a spilled message's own memory
// file is already read and closed). `data` is followed by a NUL that is not part of it.
struct Packet {
  std::string data;
  std::vector<UniqueFd> fds;
};

// Receives one packet from a non-blocking socket: none when nothing waits, an error when the
// peer has gone or broke the framing (the socket is then of no further use). A spilled message
// longer than `limit` is such an error: its file is never read.
[[nodiscard]] std::expected<std::optional<Packet>, std::string> receive(int socket,
                                                                      std::uint64_t limit = kMaxMessage);

// A sealed memory file holding `bytes` (no one can change or shrink it once sent), or -1.
[[nodiscard]] UniqueFd sealed_memory_file(const char* name, std::string_view bytes);
// Reads exactly `size` bytes at `offset` of `fd`; false on an error or a file that ends before.
[[nodiscard]] bool read_at(int fd, void* data, std::size_t size, std::uint64_t offset);
// Whether `fd` is a memory file sealed against writing and shrinking, with at least `size`
// bytes: only then can a mapping of it not change under its reader or fault.
[[nodiscard]] bool is_sealed_memory_file(int fd, std::uint64_t size);

enum class SendResult {
  Sent,        // everything has gone out
  WouldBlock,  // something waits for the socket to take it: flush() when it is writable
  Failed,      // the socket is broken; what waited is dropped
};

// The packets one side has yet to send on a non-blocking socket, in order. Not thread-safe.
class Outbox {
 public:
  // Sends `message` with `fds` at once when nothing waits, else queues them behind the rest.
  // `keep` is released once the message has gone out or been dropped, with the descriptors.
  SendResult send(int socket, std::string_view message, std::vector<UniqueFd> fds, std::shared_ptr<void> keep = {});
  // Queues `message` with `fds` for a socket that is not there yet; flush() sends them. False
  // when the message cannot be framed.
  bool hold(std::string_view message, std::vector<UniqueFd> fds);
  // Sends what waits, as far as the socket takes it.
  SendResult flush(int socket);
  [[nodiscard]] bool empty() const { return queue_.empty(); }
  void clear() { queue_.clear(); }

 private:
  void enqueue(std::string_view head, std::string_view body, std::vector<UniqueFd> fds, std::shared_ptr<void> keep);

  struct Waiting {
    std::string frame;
    std::vector<UniqueFd> fds;
    std::shared_ptr<void> keep;
  };
  std::deque<Waiting> queue_;
};

}  // namespace korrin_desktop::platform::wire
