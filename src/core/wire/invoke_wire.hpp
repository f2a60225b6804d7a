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
//   outbox.send(socket, wire::encode(wire::answer::Json{.call = 7, .text = "{}"}), {});  // its answer
//   auto answer = wire::decode_answer(packet->data);                  // a wire::Answer variant
//   if (const auto* json = std::get_if<wire::answer::Json>(&*answer)) use(json->call, json->text);
//
// Both ends are this same build, so integers travel in the machine's own byte order. A message
// longer than kInlineLimit travels in a sealed memory file sent with a short packet, so no packet
// ever outgrows the socket's buffer. Raw byte bodies and byte answers of any size can travel as a
// descriptor of their own; the packet then carries only their offset and size. An answer packet
// begins with its kind and the number of the call (or relay) it belongs to, then that kind's own
// fields. Nothing here uses GLib or WebKit: the web-process extension links it too.

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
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

// The announced length of a streamed answer that has none (a chunked body, say).
inline constexpr std::uint64_t kUnknownLength = ~std::uint64_t{0};

// What the shell sends a page, one packet each: the answers to its calls, and the control
// messages relayed to it. Each kind has the fields it needs and no other.
namespace answer {

// The call's value, as its JSON text.
struct Json {
  std::uint64_t call = 0;
  std::string_view text;
  bool operator==(const Json&) const = default;
};
// The call's rejection, as its text.
struct Error {
  std::uint64_t call = 0;
  std::string_view text;
  bool operator==(const Error&) const = default;
};
// The call's value: raw bytes, inside the packet.
struct Bytes {
  std::uint64_t call = 0;
  std::string_view bytes;
  bool operator==(const Bytes&) const = default;
};
// The call's value: `size` bytes at `offset` of the packet's one descriptor.
struct BytesInFd {
  std::uint64_t call = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  bool operator==(const BytesInFd&) const = default;
};
// Not an answer: a control message relayed to the page's `__krDesktopControl`, as its JSON text,
// which the page parses as data. The page's answer goes on the answer socket named
// `answer_socket` straight to the waiting request thread; the packet's one descriptor is that
// socket's page end, the first time the shell names it (app/relay_answers.hpp).
struct Relay {
  std::uint64_t relay = 0;
  std::string_view session;
  std::string_view message;
  std::uint64_t answer_socket = 0;
  bool operator==(const Relay&) const = default;
};
// The head of a byte answer whose bytes follow as they arrive on a stream socket of their own,
// the packet's one descriptor. The call is then settled by a StreamEnd, or rejected by an Error.
struct StreamHead {
  std::uint64_t call = 0;
  std::int32_t status = 0;
  std::uint64_t length = kUnknownLength;  // announced; kUnknownLength when there is none
  std::string_view head;                  // the head's JSON text
  bool operator==(const StreamHead&) const = default;
};
// The end of a streamed answer: `written` bytes were written, and the stream is closed.
struct StreamEnd {
  std::uint64_t call = 0;
  std::uint64_t written = 0;
  bool operator==(const StreamEnd&) const = default;
};

}  // namespace answer

using Answer = std::variant<answer::Json, answer::Error, answer::Bytes, answer::BytesInFd, answer::Relay,
                            answer::StreamHead, answer::StreamEnd>;

// The call that an answer settles; none for a relay, which answers no call of the page's.
[[nodiscard]] std::optional<std::uint64_t> call_of(const Answer& answer);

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
