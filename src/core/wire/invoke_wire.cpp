/*
 * Encodes and decodes what crosses the invoke socket: calls, the answers to them and relay
 * replies, each a flat run of fixed-size numbers in host byte order and length-prefixed texts.
 * Every packet is a frame. A message of up to kInlineLimit bytes follows an 'I' marker in the
 * packet itself. A larger one is written to a sealed memory file, sent as the first descriptor,
 * behind an 'S' marker and its size. Outbox sends frames without blocking and queues, in order,
 * what the socket cannot take yet; flush must be called later to drain the queue. receive takes
 * one packet with its descriptors and unwraps its frame.
 */
#include "invoke_wire.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <type_traits>

#include "relay_reply.hpp"

#include "write_all.hpp"

namespace korrin_desktop::platform::wire {
namespace {

// The index of `Kind` among the alternatives of `Variant`.
template <class Kind, class Variant, std::size_t I = 0>
consteval std::size_t variant_index() {
  // Walks the alternatives from index 0 at compile time. A Kind that is not among them runs past
  // the end, and variant_alternative_t then fails to compile rather than yield an index.
  if constexpr (std::is_same_v<std::variant_alternative_t<I, Variant>, Kind>) return I;
  else return variant_index<Kind, Variant, I + 1>();
}

// The first byte of every packet, telling receive where the message lies.
constexpr char kInlineFrame = 'I';
constexpr char kSpilledFrame = 'S';

// These write the number's bytes as they lie in memory, and Reader::number copies them back the
// same way, so both ends share the host's byte order.
void put_u64(std::string& out, std::uint64_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }
void put_u32(std::string& out, std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }
// The count is 32 bits, so a reader knows where the text ends and the next field starts.
void put_text(std::string& out, std::string_view text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

// Reads fields off the front of a message; any read past its end fails the whole message.
class Reader {
 public:
  // The views Reader hands out point into the caller's buffer, so that buffer must outlive
  // whatever is decoded from it.
  explicit Reader(std::string_view rest) : rest_(rest) {}

  template <typename T>
  bool number(T& value) {
    if (rest_.size() < sizeof value) return false;
    std::memcpy(&value, rest_.data(), sizeof value);
    rest_.remove_prefix(sizeof value);
    return true;
  }
  bool text(std::string_view& value) {
    std::uint32_t size = 0;
    // The count is checked against the bytes left before any are taken. For example, a count of 10
    // followed by only 6 bytes fails instead of reading past the end.
    if (!number(size) || rest_.size() < size) return false;
    value = rest_.substr(0, size);
    rest_.remove_prefix(size);
    return true;
  }
  [[nodiscard]] std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

constexpr std::string_view kCutShort = "the invoke message is cut short";
constexpr std::string_view kTrailing = "trailing bytes after an invoke message";

// The first byte of an answer packet: the index of its kind in wire::Answer.
enum class AnswerKind : std::uint8_t { Json, Error, Bytes, BytesInFd, Relay, StreamHead, StreamEnd };

// The wire byte of each answer kind is its index in Answer. The static_assert below keeps the enum
// and the variant in the same order, so reordering only one of them fails to compile.
template <class Kind>
constexpr AnswerKind kind_of = static_cast<AnswerKind>(variant_index<Kind, Answer>());

static_assert(kind_of<answer::Json> == AnswerKind::Json && kind_of<answer::Error> == AnswerKind::Error &&
              kind_of<answer::Bytes> == AnswerKind::Bytes && kind_of<answer::BytesInFd> == AnswerKind::BytesInFd &&
              kind_of<answer::Relay> == AnswerKind::Relay && kind_of<answer::StreamHead> == AnswerKind::StreamHead &&
              kind_of<answer::StreamEnd> == AnswerKind::StreamEnd);

// The kinds of an answer socket's packets, apart from every invoke answer's, so that neither is
// ever read as the other.
constexpr std::uint8_t kRelayAnswerKind = 0x40;
// These lie above the seven answer kinds, 0 to 6, so a byte read from either socket cannot be
// taken for the other kind.
constexpr std::uint8_t kRelayRefusalKind = 0x41;

// Kind, then the call (or relay) it belongs to.
void put_head(std::string& out, AnswerKind kind, std::uint64_t id) {
  // Every answer starts with these 9 bytes: the kind, then the 64-bit id.
  out.push_back(static_cast<char>(kind));
  put_u64(out, id);
}

// The three kinds whose text runs to the end of the packet.
template <class Kind>
std::string encode_text(const Kind& kind, std::string_view text) {
  // The text has no length because it runs to the packet's end. Json for call 7 with text "{}" is
  // 1 + 8 + 2 = 11 bytes.
  std::string out;
  out.reserve(1 + sizeof(std::uint64_t) + text.size());
  put_head(out, kind_of<Kind>, kind.call);
  out.append(text);
  return out;
}

std::string encode_kind(const answer::Json& a) { return encode_text(a, a.text); }
std::string encode_kind(const answer::Error& a) { return encode_text(a, a.text); }
std::string encode_kind(const answer::Bytes& a) { return encode_text(a, a.bytes); }

std::string encode_kind(const answer::BytesInFd& a) {
  // The bytes themselves travel in a descriptor, so this message holds only the head, the offset
  // and the size: 25 bytes.
  std::string out;
  out.reserve(1 + 3 * sizeof(std::uint64_t));
  put_head(out, AnswerKind::BytesInFd, a.call);
  put_u64(out, a.offset);
  put_u64(out, a.size);
  return out;
}

std::string encode_kind(const answer::Relay& a) {
  // Unlike the message, which runs to the end, the session needs its length because something
  // follows it.
  std::string out;
  out.reserve(1 + 2 * sizeof(std::uint64_t) + sizeof(std::uint32_t) + a.session.size() + a.message.size());
  put_head(out, AnswerKind::Relay, a.relay);
  put_u64(out, a.answer_socket);
  put_text(out, a.session);
  out.append(a.message);
  return out;
}

std::string encode_kind(const answer::StreamHead& a) {
  std::string out;
  out.reserve(1 + 2 * sizeof(std::uint64_t) + sizeof(std::int32_t) + a.head.size());
  put_head(out, AnswerKind::StreamHead, a.call);
  // The status goes as its raw bytes, so that decode_answer's Reader::number reads back exactly
  // sizeof status.
  out.append(reinterpret_cast<const char*>(&a.status), sizeof a.status);
  put_u64(out, a.length);
  out.append(a.head);
  return out;
}

std::string encode_kind(const answer::StreamEnd& a) {
  std::string out;
  out.reserve(1 + 2 * sizeof(std::uint64_t));
  put_head(out, AnswerKind::StreamEnd, a.call);
  put_u64(out, a.written);
  return out;
}

// The frame of a message: the message itself behind a marker, or a short pointer to the memory
// file that holds it (which then goes first among the descriptors).
struct Frame {
  // The marker, plus the 64-bit size for a spilled frame: 1 or 9 bytes.
  char head[1 + sizeof(std::uint64_t)];
  std::size_t head_size;
  // For an inline frame this is a view of the message. For a spilled frame it is empty, since the
  // message is in the file.
  std::string_view body;
};

std::optional<Frame> frame_of(std::string_view message, std::vector<UniqueFd>& fds) {
  Frame frame{};
  if (message.size() <= kInlineLimit) {
    frame.head[0] = kInlineFrame;
    frame.head_size = 1;
    frame.body = message;
    return frame;
  }
  // If the file cannot be made, written or sealed, the message is not sent at all.
  UniqueFd spill = sealed_memory_file("korrin-message", message);
  if (spill.get() < 0) return std::nullopt;
  // It goes in front of the message's own descriptors, because read_spilled takes the first one as
  // the file.
  fds.insert(fds.begin(), std::move(spill));
  const std::uint64_t size = message.size();
  frame.head[0] = kSpilledFrame;
  std::memcpy(frame.head + 1, &size, sizeof size);
  frame.head_size = sizeof frame.head;
  return frame;
}

// One sendmsg of a whole frame: a sequenced packet goes entirely or not at all.
SendResult send_frame(int socket, std::string_view head, std::string_view body, const std::vector<UniqueFd>& fds) {
  // Two parts spare a copy joining head and body. The const_cast only fits iovec's type, since
  // sendmsg reads the parts.
  std::array<iovec, 2> parts{iovec{const_cast<char*>(head.data()), head.size()},
                             iovec{const_cast<char*>(body.data()), body.size()}};
  msghdr msg{};
  msg.msg_iov = parts.data();
  // A spilled frame's empty body is left out, so only the head is sent.
  msg.msg_iovlen = body.empty() ? 1 : 2;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)] = {};
  if (!fds.empty()) {
    if (fds.size() > kMaxFds) return SendResult::Failed;
    msg.msg_control = control;
    // The control buffer fits kMaxFds descriptors, but only as much of it as the actual count
    // needs is passed.
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    for (std::size_t i = 0; i < fds.size(); ++i) {
      const int fd = fds[i].get();
      std::memcpy(CMSG_DATA(cmsg) + i * sizeof(int), &fd, sizeof fd);
    }
  }
  for (;;) {
    // MSG_DONTWAIT makes a full socket report WouldBlock instead of blocking. MSG_NOSIGNAL makes a
    // closed peer an error return instead of SIGPIPE.
    if (::sendmsg(socket, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return SendResult::Sent;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return SendResult::WouldBlock;
    return SendResult::Failed;
  }
}

std::expected<std::string, std::string> read_spilled(std::string_view head, std::vector<UniqueFd>& fds,
                                                     std::uint64_t limit) {
  std::uint64_t size = 0;
  // After the marker there must be exactly the 8-byte size. Taking the file off the front leaves
  // only the message's own descriptors in fds.
  if (head.size() != sizeof size || fds.empty()) return std::unexpected("a spilled invoke message lacks its file");
  std::memcpy(&size, head.data(), sizeof size);
  UniqueFd spill = std::move(fds.front());
  fds.erase(fds.begin());
  struct stat info {};
  // A spilled size must be above kInlineLimit, since a smaller message would have come inline, and
  // within both limits. With a 1 MiB limit, a 2 MiB size is refused before anything is allocated.
  // The file must be regular and hold at least that many bytes.
  if (size <= kInlineLimit || size > std::min(limit, kMaxMessage) || ::fstat(spill.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) < size)
    return std::unexpected("a spilled invoke message has a bad file");
  std::string data(size, '\0');
  if (!read_at(spill.get(), data.data(), data.size(), 0)) return std::unexpected("a spilled invoke message could not be read");
  return data;
}

}  // namespace

// The layout is id, kind byte, declared body size, name, body, header count, then each header's
// name and value.
std::string encode(const Call& call) {
  std::string out;
  out.reserve(40 + call.name.size() + call.body.size());
  put_u64(out, call.id);
  out.push_back(static_cast<char>(call.kind));
  // A BytesInFd body travels in a descriptor, so its size comes from body_size and not from body's
  // length.
  put_u64(out, call.kind == Call::Body::BytesInFd ? call.body_size : call.body.size());
  put_text(out, call.name);
  put_text(out, call.body);
  put_u32(out, static_cast<std::uint32_t>(call.headers.size()));
  for (const auto& [name, value] : call.headers) {
    put_text(out, name);
    put_text(out, value);
  }
  return out;
}

std::string encode(const Answer& answer) {
  return std::visit([](const auto& kind) { return encode_kind(kind); }, answer);
}

// Relay answers carry a relay id and no call field, so they give none.
std::optional<std::uint64_t> call_of(const Answer& answer) {
  return std::visit(
      [](const auto& kind) -> std::optional<std::uint64_t> {
        if constexpr (requires { kind.call; }) return kind.call;
        return std::nullopt;
      },
      answer);
}

// The fields are read in encode's order. The decoded name, body and headers are views into
// `message`.
std::expected<Call, std::string> decode_call(std::string_view message) {
  Reader in(message);
  Call call;
  std::uint8_t kind = 0;
  std::uint32_t count = 0;
  if (!in.number(call.id) || !in.number(kind) || !in.number(call.body_size) || !in.text(call.name) ||
      !in.text(call.body) || !in.number(count))
    return std::unexpected(std::string(kCutShort));
  // Any byte above BytesInFd's value is refused before it is cast to Call::Body.
  if (kind > static_cast<std::uint8_t>(Call::Body::BytesInFd)) return std::unexpected("unknown kind of invoke body");
  call.kind = static_cast<Call::Body>(kind);
  // Each header needs at least its two lengths: a count beyond that is a lie, not a reservation.
  if (count > in.rest().size() / (2 * sizeof(std::uint32_t))) return std::unexpected(std::string(kCutShort));
  call.headers.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string_view name, value;
    if (!in.text(name) || !in.text(value)) return std::unexpected(std::string(kCutShort));
    call.headers.emplace_back(name, value);
  }
  if (!in.rest().empty()) return std::unexpected(std::string(kTrailing));
  return call;
}

std::expected<Answer, std::string> decode_answer(std::string_view message) {
  Reader in(message);
  std::uint8_t kind = 0;
  std::uint64_t id = 0;
  if (!in.number(kind) || !in.number(id)) return std::unexpected(std::string(kCutShort));
  // An unknown byte still fits the 8-bit enum. It matches no case, so it reaches the error after
  // the switch.
  switch (static_cast<AnswerKind>(kind)) {
    case AnswerKind::Json:
      // Text kinds take the rest of the packet, which may be empty. The views point into
      // `message`.
      return answer::Json{.call = id, .text = in.rest()};
    case AnswerKind::Error:
      return answer::Error{.call = id, .text = in.rest()};
    case AnswerKind::Bytes:
      return answer::Bytes{.call = id, .bytes = in.rest()};
    case AnswerKind::BytesInFd: {
      answer::BytesInFd got{.call = id};
      if (!in.number(got.offset) || !in.number(got.size)) return std::unexpected(std::string(kCutShort));
      if (!in.rest().empty()) return std::unexpected(std::string(kTrailing));
      return got;
    }
    case AnswerKind::Relay: {
      answer::Relay got{.relay = id};
      // The session's length is checked by Reader::text, and the message is whatever follows it.
      if (!in.number(got.answer_socket) || !in.text(got.session)) return std::unexpected(std::string(kCutShort));
      got.message = in.rest();
      return got;
    }
    case AnswerKind::StreamHead: {
      answer::StreamHead got{.call = id};
      if (!in.number(got.status) || !in.number(got.length)) return std::unexpected(std::string(kCutShort));
      got.head = in.rest();
      return got;
    }
    case AnswerKind::StreamEnd: {
      answer::StreamEnd got{.call = id};
      if (!in.number(got.written)) return std::unexpected(std::string(kCutShort));
      if (!in.rest().empty()) return std::unexpected(std::string(kTrailing));
      return got;
    }
  }
  return std::unexpected("unknown kind of invoke answer");
}

std::string encode(const RelayReply& reply) {
  const auto* answer = std::get_if<RelayAnswer>(&reply);
  const auto* refusal = std::get_if<RelayRefusal>(&reply);
  // When the reply is not an answer, it is read as a refusal.
  const std::string_view text = answer != nullptr ? answer->text : refusal->why;
  std::string out;
  out.reserve(kRelayReplyHeadSize + text.size());
  // Kind 0x40 or 0x41, then the 64-bit relay id, then the text up to the packet's end.
  out.push_back(static_cast<char>(answer != nullptr ? kRelayAnswerKind : kRelayRefusalKind));
  put_u64(out, answer != nullptr ? answer->relay : refusal->relay);
  out.append(text);
  return out;
}

std::expected<RelayReply, std::string> decode_relay_reply(std::string_view message) {
  Reader in(message);
  std::uint8_t kind = 0;
  std::uint64_t relay = 0;
  if (!in.number(kind) || !in.number(relay)) return std::unexpected(std::string(kCutShort));
  if (kind == kRelayAnswerKind) return RelayAnswer{.relay = relay, .text = in.rest()};
  if (kind == kRelayRefusalKind) return RelayRefusal{.relay = relay, .why = in.rest()};
  return std::unexpected("unknown kind of relay reply");
}

std::expected<std::optional<Packet>, std::string> receive(int socket, std::uint64_t limit) {
  // Sequenced packets come one per recvmsg, so a buffer of kMaxPacket holds any packet that fits
  // the protocol.
  char buffer[kMaxPacket];
  iovec part{buffer, sizeof buffer};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
  msghdr msg{};
  msg.msg_iov = &part;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = 0;
  for (;;) {
    // MSG_CMSG_CLOEXEC keeps received descriptors from passing into a program started with exec.
    n = ::recvmsg(socket, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n >= 0) break;
    if (errno == EINTR) continue;
    // None means no packet is waiting now. An error means the socket is of no further use.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return std::unexpected(std::string("the invoke socket failed: ") + std::strerror(errno));
  }

  Packet packet;
  for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
    if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
    // The number of descriptors follows from the length of the control message.
    const std::size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof fd);
      // Each descriptor is owned by a UniqueFd at once, so every error return below closes them.
      packet.fds.emplace_back(fd);
    }
  }
  // Checked only now, so that the descriptors of a bad packet are closed, not leaked.
  if (n == 0) return std::unexpected("the invoke socket was closed");
  // A packet longer than the buffer, or carrying more descriptors than the control buffer holds,
  // arrives cut and is refused whole.
  if (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) return std::unexpected("an invoke packet was too long");

  const std::string_view frame(buffer, static_cast<std::size_t>(n));
  // A length of zero was refused above, so the frame has at least its marker byte.
  if (frame.front() == kInlineFrame) {
    packet.data.assign(frame.substr(1));
  } else if (frame.front() == kSpilledFrame) {
    // `limit` caps only spilled messages. An inline one is already bounded by the packet size.
    auto data = read_spilled(frame.substr(1), packet.fds, limit);
    if (!data) return std::unexpected(data.error());
    packet.data = std::move(*data);
  } else {
    return std::unexpected("an invoke packet has an unknown frame");
  }
  return packet;
}

UniqueFd sealed_memory_file(const char* name, std::string_view bytes) {
  // Seals against shrinking, growing, writing and adding seals fix the bytes for whoever receives
  // the file. On any failure the unsealed file is closed and a descriptor of -1 is returned.
  UniqueFd fd(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (fd.get() < 0 || !write_all(fd.get(), bytes).has_value() ||
      ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return UniqueFd(-1);
  return fd;
}

bool read_at(int fd, void* data, std::size_t size, std::uint64_t offset) {
  auto* out = static_cast<char*>(data);
  // Loops over short reads. End of file before `size` bytes (pread returning 0) fails like an
  // error does.
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool is_sealed_memory_file(int fd, std::uint64_t size) {
  const int seals = ::fcntl(fd, F_GET_SEALS);
  // Only the shrink and write seals are required: with both, the first `size` bytes can neither
  // change nor be cut off.
  if (seals < 0 || (seals & (F_SEAL_SHRINK | F_SEAL_WRITE)) != (F_SEAL_SHRINK | F_SEAL_WRITE)) return false;
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) >= size;
}

// A frame is sent at once only when nothing is queued, so it never overtakes frames already
// waiting. A queued frame also reports WouldBlock, and the caller must call flush once the socket
// is writable.
SendResult Outbox::send(int socket, std::string_view message, std::vector<UniqueFd> fds, std::shared_ptr<void> keep) {
  auto frame = frame_of(message, fds);
  // Refused before it can wait in the queue, where it would fail everything behind it.
  if (!frame || fds.size() > kMaxFds) return SendResult::Failed;
  const std::string_view head(frame->head, frame->head_size);
  if (queue_.empty()) {
    const SendResult sent = send_frame(socket, head, frame->body, fds);
    if (sent != SendResult::WouldBlock) return sent;
  }
  enqueue(head, frame->body, std::move(fds), std::move(keep));
  return SendResult::WouldBlock;
}

// Queues the frame without trying the socket, so it leaves at the next flush, behind anything
// already queued.
bool Outbox::hold(std::string_view message, std::vector<UniqueFd> fds) {
  auto frame = frame_of(message, fds);
  if (!frame || fds.size() > kMaxFds) return false;
  enqueue(std::string_view(frame->head, frame->head_size), frame->body, std::move(fds), {});
  return true;
}

void Outbox::enqueue(std::string_view head, std::string_view body, std::vector<UniqueFd> fds,
                     std::shared_ptr<void> keep) {
  // The frame is copied into one string, since the caller's message need not outlive the queue.
  std::string whole(head);
  whole.append(body);
  queue_.push_back(Waiting{std::move(whole), std::move(fds), std::move(keep)});
}

SendResult Outbox::flush(int socket) {
  while (!queue_.empty()) {
    const Waiting& next = queue_.front();
    const std::string_view frame(next.frame);
    // The marker is always one byte. For a spilled frame, the rest is the 8-byte size.
    const SendResult sent = send_frame(socket, frame.substr(0, 1), frame.substr(1), next.fds);
    // A failed send drops every waiting frame and closes their descriptors, since none of them can
    // follow.
    if (sent == SendResult::Failed) queue_.clear();
    if (sent != SendResult::Sent) return sent;
    // A frame leaves the queue only once it has been sent, so WouldBlock leaves it first in line
    // for the next flush.
    queue_.pop_front();
  }
  return SendResult::Sent;
}

}  // namespace korrin_desktop::platform::wire
