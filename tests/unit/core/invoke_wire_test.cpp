/*
 * Tests for the invoke wire: encoding and decoding of calls, answers and relay replies; the
 * receive path that turns each socket packet into one message with its descriptors; the sealed
 * memory file check; and the Outbox that queues messages while the peer's socket is full. The
 * helpers at the top build byte patterns, pipes, memory files and a nonblocking SOCK_SEQPACKET
 * pair. They can also send or read one raw packet with SCM_RIGHTS descriptors, so tests can forge
 * frames the Outbox never writes. Counting /proc/self/fd before and after a step shows whether
 * receive and the Outbox closed every descriptor they dropped.
 */
#include "wire/invoke_wire.hpp"
#include "wire/relay_reply.hpp"

#include <gtest/gtest.h>

#include "temp_folder.hpp"
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace korrin_desktop::platform::wire {
namespace {

using namespace std::string_view_literals;

// The largest id, offset and size used in the samples, so an eight-byte field that loses a bit
// shows.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// Bytes that are neither text nor all alike, so that a shifted or dropped byte shows.
std::string pattern(std::size_t size, std::size_t seed = 0) {
  // pattern(3) gives the bytes 0, 31, 62; a seed of 5 gives 5, 36, 67, so messages built with
  // different seeds differ byte by byte.
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + seed) % 251);
  return out;
}

// Whether `part` lies inside `whole`: decoded views must not point at copies that die early.
bool inside(std::string_view part, std::string_view whole) {
  // An empty view counts as inside because its data pointer may point anywhere; otherwise both its
  // first and one-past-last bytes must fall within `whole`.
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// Any descriptor the directory walk itself holds open is counted both before and after a step, so
// only differences between two readings mean anything.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator{}));
}

// Same device and inode means both descriptors reach the same file, as a duplicate or a descriptor
// passed over the socket does; a failed fstat on either gives false.
bool same_file(int a, int b) {
  struct stat sa {}, sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A close-on-exec duplicate is what the tests hand over, so the original stays open for same_file
// to compare against; on failure the result holds -1.
UniqueFd duplicate(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

// Both ends are owned and start at -1, so a failed pipe2 leaves nothing to close.
struct Pipe {
  UniqueFd read{-1};
  UniqueFd write{-1};
};

Pipe open_pipe() {
  int ends[2] = {-1, -1};
  // A failure is recorded but the test goes on with two -1 ends.
  if (::pipe2(ends, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2: " << std::strerror(errno);
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// A memory file holding `bytes` with `seals` added, unlike sealed_memory_file's fixed set.
UniqueFd memory_file(std::string_view bytes, int seals = 0, unsigned flags = MFD_ALLOW_SEALING) {
  // MFD_ALLOW_SEALING is the default flag; passing 0 instead yields a file that refuses every
  // seal, which one case below relies on.
  UniqueFd fd(::memfd_create("korrin-test", MFD_CLOEXEC | flags));
  // The bytes go in before any seal, since a write seal would refuse them; a short write or a
  // refused seal gives -1.
  if (fd.get() < 0 || ::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      (seals != 0 && ::fcntl(fd.get(), F_ADD_SEALS, seals) != 0)) {
    ADD_FAILURE() << "memory file: " << std::strerror(errno);
    return UniqueFd(-1);
  }
  return fd;
}

// pread reads from offset 0 without moving the file offset and stops at end of file or on error;
// asking for size + 1 makes a file longer than expected show as a longer string.
std::string read_at(int fd, std::size_t size) {
  std::string out(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

// In the tests `near` is the sending end and `far` the receiving end.
struct SocketPair {
  UniqueFd near{-1};
  UniqueFd far{-1};
};

SocketPair open_socket_pair() {
  int ends[2] = {-1, -1};
  // SEQPACKET keeps each send as one packet, and SOCK_NONBLOCK makes an empty socket read as no
  // packet instead of blocking.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0)
    ADD_FAILURE() << "socketpair: " << std::strerror(errno);
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// One packet exactly as given, for the packets a well-behaved sender never writes.
bool send_raw(int socket, std::string_view bytes, const std::vector<int>& fds) {
  // iovec takes a non-const pointer, but sendmsg only reads the bytes.
  iovec part{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &part;
  msg.msg_iovlen = 1;
  // Room for up to four descriptors; the cases below pass at most three.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
  // With no descriptors msg_control stays null, so the packet carries no control message at all.
  if (!fds.empty()) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * fds.size());
  }
  // Success means the whole packet went out in one sendmsg.
  return ::sendmsg(socket, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// One packet as it lies on the socket, frame and all.
struct RawPacket {
  std::string bytes;
  std::vector<UniqueFd> fds;
};

// Reads one packet with no decoding, so a test can see the frame and the descriptors exactly as
// the Outbox wrote them.
std::optional<RawPacket> receive_raw(int socket) {
  // Four times the packet limit, so a packet over the limit still arrives whole and its size can
  // be checked.
  std::string buffer(4 * kMaxPacket, '\0');
  iovec part{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)] = {};
  msghdr msg{};
  msg.msg_iov = &part;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(socket, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  // Any error, including an empty nonblocking socket, gives nullopt.
  if (n < 0) return std::nullopt;
  RawPacket packet;
  buffer.resize(static_cast<std::size_t>(n));
  packet.bytes = std::move(buffer);
  for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
    // The descriptor count is the payload after the control header, divided by the size of an int.
    const std::size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof fd);
      // Each descriptor is owned at once, so it closes with the packet even if the test fails part
      // way.
      packet.fds.emplace_back(fd);
    }
  }
  return packet;
}

// The next packet, which the test expects to be waiting.
std::optional<Packet> take(int socket) {
  auto got = receive(socket);
  if (!got) {
    ADD_FAILURE() << "receive failed: " << got.error();
    return std::nullopt;
  }
  // After recording the failure the empty optional is returned as it is, so the caller's has_value
  // check stops the test.
  if (!*got) ADD_FAILURE() << "no packet was waiting";
  return std::move(*got);
}

// Frames as the sending side writes them: a marker byte, and for a spilled message its size.
std::string spilled_head(std::uint64_t size) {
  std::string out = "S";
  out.append(reinterpret_cast<const char*>(&size), sizeof size);
  return out;
}

// memcpy writes the value in host order at any offset, without an aligned store.
void put_u32_at(std::string& message, std::size_t offset, std::uint32_t value) {
  std::memcpy(message.data() + offset, &value, sizeof value);
}

// id, kind, body size, then the name's length.
constexpr std::size_t kNameLengthAt = 8 + 1 + 8;
// The call's kind byte follows its eight-byte id.
constexpr std::size_t kKindAt = 8;
// An answer's kind is its first byte.
constexpr std::size_t kAnswerKindAt = 0;

// Skips the name length, name, body length and body; for a call named kr_info with body {} this is
// 17 + 4 + 7 + 4 + 2 = 34.
std::size_t header_count_at(const Call& call) { return kNameLengthAt + 4 + call.name.size() + 4 + call.body.size(); }

// Decoded names, bodies and headers are checked to point into the message, so the calls hold
// views; the strings they point at are function statics that live as long as the calls.
const std::vector<Call>& sample_calls() {
  // A body of exactly kInlineBytes bytes sits at the inline size boundary.
  static const std::string big_body = pattern(kInlineBytes);
  static const std::vector<std::string> header_texts = [] {
    std::vector<std::string> out;
    // Headers h0 to h299, more than fit in one byte of count.
    for (int i = 0; i < 300; ++i) out.push_back("h" + std::to_string(i));
    return out;
  }();
  static const std::vector<Call> calls = [] {
    std::vector<Call> out = {
        {.id = 1, .name = "kr_info", .kind = Call::Body::Json, .body = "{}"},
        {.id = 0, .name = "", .kind = Call::Body::Json, .body = ""},
        // An inline body's size is its own, whatever the caller left in body_size.
        {.id = 9, .name = "kr_list", .kind = Call::Body::Json, .body = "[1,2]", .body_size = 77},
        {.id = kMax64,
         .name = "fs\0read\xff\n\t\xc3\xa9"sv,
         .kind = Call::Body::Bytes,
         .body = "\0\x01\xfe\xff"sv,
         .headers = {{"Content-Type", "application/octet-stream"}, {"", ""}, {"x\0y"sv, "\r\n"}}},
        {.id = 7,
         .name = "kr_write",
         .kind = Call::Body::BytesInFd,
         .body = "",
         .body_size = (std::uint64_t{1} << 40) + 3,
         .headers = {{"path", "/tmp/a b"}, {"mode", ""}}},
        {.id = 8, .name = "kr_upload", .kind = Call::Body::Bytes, .body = big_body},
    };
    Call many{.id = 10, .name = "kr_headers", .kind = Call::Body::Json, .body = "null"};
    // Each name is paired with the name from the other end, h0 with h299, so a header whose name
    // and value were swapped or shifted shows.
    for (std::size_t i = 0; i < header_texts.size(); ++i)
      many.headers.emplace_back(header_texts[i], header_texts[header_texts.size() - 1 - i]);
    out.push_back(std::move(many));
    return out;
  }();
  return calls;
}

// Every answer kind with its boundary values: zero and largest ids, empty texts, embedded NUL and
// high bytes, and sizes beyond 32 bits.
const std::vector<Answer>& sample_answers() {
  // Seeded differently from the call body so the two large samples differ.
  static const std::string big_text = pattern(kInlineBytes, 5);
  static const std::vector<Answer> answers = {
      answer::Json{.call = 1, .text = "{\"a\":1}"},
      answer::Json{.call = 0, .text = ""},
      answer::Error{.call = kMax64, .text = "no such command: \0\xff"sv},
      answer::Bytes{.call = 3, .bytes = "\0\0\x01"sv},
      answer::Bytes{.call = 4, .bytes = big_text},
      answer::BytesInFd{.call = 5, .offset = 4096, .size = (std::uint64_t{1} << 33) + 1},
      answer::BytesInFd{.call = 6, .offset = kMax64, .size = kMax64},
      answer::Relay{.relay = kMax64, .session = "control:a", .message = "{\"id\":1}", .answer_socket = 9},
      answer::Relay{.relay = 7, .session = "", .message = "null", .answer_socket = kMax64},
      answer::Relay{.relay = 8, .session = "s\0\xff"sv, .message = "", .answer_socket = 0},
      answer::StreamHead{.call = 8, .status = 200, .length = 12, .head = "{\"content-type\":\"a/b\"}"},
      answer::StreamHead{.call = 9, .status = 204, .length = kUnknownLength, .head = "{}"},
      answer::StreamEnd{.call = 8, .written = 209715200},
      answer::StreamEnd{.call = kMax64, .written = kMax64},
  };
  return answers;
}

// The bytes of an encoded answer before the text that runs to its end (all of them for a kind
// without such a text): a cut among them must show.
std::size_t fixed_part(const Answer& answer) {
  // The kind byte and the eight-byte call or relay number that every answer starts with.
  constexpr std::size_t head = 1 + 8;
  return std::visit(
      [](const auto& kind) -> std::size_t {
        using Kind = std::decay_t<decltype(kind)>;
        // Offset and size follow for BytesInFd (25 bytes); a Relay adds its answer socket, the
        // session length and the session, 30 bytes for "control:a"; StreamHead adds status and
        // length (21); StreamEnd adds the written count (17).
        if constexpr (std::is_same_v<Kind, answer::BytesInFd>) return head + 8 + 8;
        else if constexpr (std::is_same_v<Kind, answer::Relay>) return head + 8 + 4 + kind.session.size();
        else if constexpr (std::is_same_v<Kind, answer::StreamHead>) return head + 4 + 8;
        else if constexpr (std::is_same_v<Kind, answer::StreamEnd>) return head + 8;
        else return head;
      },
      answer);
}

// Every view of a decoded answer lies inside the message it was decoded from.
bool views_inside(const Answer& answer, std::string_view message) {
  // BytesInFd and StreamEnd carry no text, so they hold no views and always pass.
  return std::visit(
      [&](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, answer::Json> || std::is_same_v<Kind, answer::Error>) return inside(kind.text, message);
        else if constexpr (std::is_same_v<Kind, answer::Bytes>) return inside(kind.bytes, message);
        else if constexpr (std::is_same_v<Kind, answer::Relay>) return inside(kind.session, message) && inside(kind.message, message);
        else if constexpr (std::is_same_v<Kind, answer::StreamHead>) return inside(kind.head, message);
        else return true;
      },
      answer);
}

// --- Encoding and decoding ---

TEST(InvokeWireCodec, CallsRoundTripWithEveryField) {
  // Each sample goes through encode and decode_call, and every field must come back unchanged.
  for (const Call& call : sample_calls()) {
    SCOPED_TRACE(testing::Message() << "call " << call.id);
    const std::string message = encode(call);
    const auto got = decode_call(message);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->id, call.id);
    EXPECT_EQ(got->name, call.name);
    EXPECT_EQ(got->kind, call.kind);
    EXPECT_EQ(got->body, call.body);
    // The decoded body size is the declared one only for BytesInFd, whose body travels in a
    // descriptor; for the others it is the inline body's length, so the call with body_size 77
    // decodes as 5.
    EXPECT_EQ(got->body_size, call.kind == Call::Body::BytesInFd ? call.body_size : call.body.size());
    EXPECT_EQ(got->headers, call.headers);
    // The decoded views point into `message`, so `message` must outlive `got`.
    EXPECT_TRUE(inside(got->name, message));
    EXPECT_TRUE(inside(got->body, message));
    for (const auto& [name, value] : got->headers) EXPECT_TRUE(inside(name, message) && inside(value, message));
  }
}

// Each sample answer must survive encode and decode_answer whole, and its decoded views must lie
// inside the encoded message.
TEST(InvokeWireCodec, AnswersRoundTripWithEveryField) {
  for (const Answer& answer : sample_answers()) {
    // index() is the variant alternative; a Relay has no call, hence the value_or(0).
    SCOPED_TRACE(testing::Message() << "answer kind " << answer.index() << " of call " << call_of(answer).value_or(0));
    const std::string message = encode(answer);
    const auto got = decode_answer(message);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_TRUE(*got == answer);
    EXPECT_TRUE(views_inside(*got, message));
  }
}

// call_of reads the call number of any alternative; a Relay carries a relay number instead and
// gives nullopt.
TEST(InvokeWireCodec, EveryAnswerButARelayNamesItsCall) {
  EXPECT_EQ(call_of(answer::Json{.call = 4}), 4u);
  EXPECT_EQ(call_of(answer::StreamEnd{.call = kMax64}), kMax64);
  EXPECT_EQ(call_of(answer::BytesInFd{.call = 0, .offset = 7, .size = 8}), 0u);
  EXPECT_EQ(call_of(answer::Relay{.relay = 4, .answer_socket = 4}), std::nullopt);
}

// A relay reply must decode as itself, must never decode as an answer, and must be refused when
// cut inside its head.
TEST(InvokeWireCodec, RelayRepliesRoundTripAndAreNoInvokeAnswers) {
  const RelayReply replies[] = {RelayAnswer{.relay = 5, .text = R"({"id":5,"answer":null})"},
                                RelayAnswer{.relay = kMax64, .text = ""},
                                RelayRefusal{.relay = 1, .why = "the answer is too large"}};
  for (const RelayReply& reply : replies) {
    const std::string message = encode(reply);
    const auto got = decode_relay_reply(message);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_TRUE(*got == reply);
    EXPECT_FALSE(decode_answer(message).has_value());
    for (std::size_t length = 0; length < kRelayReplyHeadSize; ++length)
      EXPECT_FALSE(decode_relay_reply(std::string_view(message).substr(0, length)).has_value()) << length;
  }
  // The reverse check: no encoded answer decodes as a relay reply.
  for (const Answer& answer : sample_answers()) EXPECT_FALSE(decode_relay_reply(encode(answer)).has_value());
}

// Every field of a call is counted, so every strict prefix, including the empty one, must be
// refused.
TEST(InvokeWireDecode, EveryTruncatedCallIsRefused) {
  for (const Call& call : sample_calls()) {
    const std::string message = encode(call);
    for (std::size_t length = 0; length < message.size(); ++length)
      EXPECT_FALSE(decode_call(std::string_view(message).substr(0, length)).has_value())
          << "call " << call.id << " cut to " << length << " of " << message.size() << " bytes";
  }
}

TEST(InvokeWireDecode, AnswerCutInsideItsFixedFieldsIsRefused) {
  // An answer's text runs to the end of its packet, so only a cut into the fields before it can
  // show; the socket itself refuses a packet cut short.
  for (const Answer& answer : sample_answers()) {
    const std::string message = encode(answer);
    // Guards the loop below: fixed_part may not exceed the encoded size.
    ASSERT_GE(message.size(), fixed_part(answer));
    for (std::size_t length = 0; length < fixed_part(answer); ++length)
      EXPECT_FALSE(decode_answer(std::string_view(message).substr(0, length)).has_value())
          << "answer kind " << answer.index() << " cut to " << length << " bytes";
  }
}

// Kind bytes outside those the encoders write, including values with the high bit set, must be
// refused for both calls and answers.
TEST(InvokeWireDecode, UnknownKindsAreRefused) {
  const Call call{.id = 3, .name = "kr_info", .kind = Call::Body::Json, .body = "{}"};
  const Answer answer = answer::Json{.call = 3, .text = "{}"};
  for (const std::uint8_t kind : {3, 4, 0x7f, 0x80, 0xff}) {
    std::string message = encode(call);
    message[kKindAt] = static_cast<char>(kind);
    EXPECT_FALSE(decode_call(message).has_value()) << "call kind " << int{kind};
  }
  for (const std::uint8_t kind : {7, 8, 0x40, 0x7f, 0x80, 0xff}) {
    std::string message = encode(answer);
    message[kAnswerKindAt] = static_cast<char>(kind);
    EXPECT_FALSE(decode_answer(message).has_value()) << "answer kind " << int{kind};
  }
}

// The session length sits after the kind, relay and answer socket at 1 + 8 + 8 = 17; "control:a"
// and "{}" leave 11 bytes after it.
TEST(InvokeWireDecode, ARelayWhoseSessionOutrunsItsTextIsRefused) {
  const Answer relay = answer::Relay{.relay = 2, .session = "control:a", .message = "{}", .answer_socket = 1};
  const std::size_t session_length_at = 1 + 8 + 8;
  // 12 reaches one byte past the text; the two larger values test that the length check cannot
  // wrap.
  for (const std::uint32_t size : {std::uint32_t{12}, std::uint32_t{1} << 31, ~std::uint32_t{0}}) {
    std::string message = encode(relay);
    put_u32_at(message, session_length_at, size);
    EXPECT_FALSE(decode_answer(message).has_value()) << size;
  }
  std::string whole = encode(relay);
  // 11 takes every remaining byte, so the session becomes "control:a{}" and the message is empty:
  // the session is read by its length and the message is whatever follows.
  put_u32_at(whole, session_length_at, 11);
  const auto got = decode_answer(whole);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::get<answer::Relay>(*got).session, "control:a{}");
  EXPECT_EQ(std::get<answer::Relay>(*got).message, "");
}

// BytesInFd and StreamEnd end after their fixed fields, so a single extra byte must make the
// decode fail.
TEST(InvokeWireDecode, TrailingBytesAfterAFixedSizeAnswerAreRefused) {
  for (const Answer& answer : {Answer(answer::BytesInFd{.call = 1, .offset = 2, .size = 3}),
                               Answer(answer::StreamEnd{.call = 1, .written = 3})}) {
    std::string message = encode(answer);
    message.push_back('\0');
    EXPECT_FALSE(decode_answer(message).has_value()) << "answer kind " << answer.index();
  }
}

// The header count fixes where a call ends, so any byte past its last counted header is refused.
TEST(InvokeWireDecode, TrailingBytesAfterACallAreRefused) {
  const Call call{.id = 3, .name = "kr_info", .kind = Call::Body::Json, .body = "{}", .headers = {{"a", "b"}}};
  // Eight zero bytes would be a whole empty header, had the count included it.
  for (const std::string_view extra : {"x"sv, "\0"sv, "\0\0\0\0\0\0\0\0"sv}) {
    std::string message = encode(call);
    message.append(extra);
    EXPECT_FALSE(decode_call(message).has_value()) << extra.size() << " trailing bytes";
  }
}

// Each lie claims more than the message holds; the decoder must refuse it without throwing.
TEST(InvokeWireDecode, LengthsAndCountsBeyondTheDataAreRefused) {
  const Call call{.id = 3, .name = "kr_info", .kind = Call::Body::Json, .body = "{}",
                  .headers = {{"a", "bc"}, {"d", ""}}};
  // 34 for this call, as traced at header_count_at; the first header's name length follows at 38.
  const std::size_t count_at = header_count_at(call);
  struct Lie {
    const char* what;
    std::size_t offset;
    std::uint32_t value;
  };
  const Lie lies[] = {
      {"name length one too long", kNameLengthAt, static_cast<std::uint32_t>(call.name.size() + 1)},
      {"name length at its largest", kNameLengthAt, 0xffffffff},
      {"body length at its largest", kNameLengthAt + 4 + call.name.size(), 0xffffffff},
      {"header count one too many", count_at, 3},
      {"header count at its largest", count_at, 0xffffffff},
      {"header count of a large allocation", count_at, 0x10000000},
      {"first header's name length at its largest", count_at + 4, 0xffffffff},
  };
  for (const Lie& lie : lies) {
    std::string message = encode(call);
    // The intact message must decode first, so a later refusal comes from the lie alone.
    ASSERT_TRUE(decode_call(message).has_value());
    put_u32_at(message, lie.offset, lie.value);
    // A count that reserved what it claims would throw for want of memory, not fail.
    std::expected<Call, std::string> got;
    EXPECT_NO_THROW(got = decode_call(message)) << lie.what;
    EXPECT_FALSE(got.has_value()) << lie.what;
  }
}

// --- Receiving ---

class InvokeWireReceive : public ::testing::Test {
 protected:
  // Each test gets its own socket pair, so no packet leaks from one test into another.
  SocketPair pair_ = open_socket_pair();
};

// A nonblocking read of an empty socket is no packet, not an error.
TEST_F(InvokeWireReceive, NothingWaitingIsNoPacket) {
  const auto got = receive(pair_.far.get());
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_FALSE(got->has_value());
}

// Messages around the inline boundary and far past it must arrive as one packet each, byte for
// byte, with the caller's descriptors in order.
TEST_F(InvokeWireReceive, MessagesOfEverySizeArriveWholeWithTheCallersDescriptorsInOrder) {
  struct Case {
    std::size_t size;
    std::size_t caller_fds;  // a spilled message leaves room for one of the caller's
  };
  // Spilled sizes never take more than one caller descriptor; kMaxPacket bytes cannot go inline,
  // since the frame byte would push the packet one past the limit.
  constexpr Case cases[] = {
      {0, 2},      {1, 0},      {kInlineLimit - 1, 1}, {kInlineLimit, 2}, {kInlineLimit + 1, 1},
      {kMaxPacket, 0}, {std::size_t{1} << 20, 1}, {std::size_t{1} << 20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes with " << c.caller_fds << " descriptors");
    // Seeding by the descriptor count makes the two 1 MiB cases carry different bytes.
    const std::string message = pattern(c.size, c.caller_fds);
    Pipe pipe = open_pipe();
    UniqueFd memory = memory_file("contents");
    std::vector<int> originals = {pipe.read.get(), memory.get()};
    // At most two originals, a pipe and a memory file, cut down to the case's count.
    originals.resize(c.caller_fds);
    std::vector<UniqueFd> fds;
    // Duplicates are sent so the originals remain here for same_file.
    for (const int fd : originals) fds.push_back(duplicate(fd));

    Outbox outbox;
    // With room on the socket the message goes out at once and nothing stays queued.
    ASSERT_EQ(outbox.send(pair_.near.get(), message, std::move(fds)), SendResult::Sent);
    EXPECT_TRUE(outbox.empty());

    const std::size_t before = open_descriptors();
    auto packet = take(pair_.far.get());
    ASSERT_TRUE(packet.has_value());
    // Only the caller's descriptors are new: a spilled message's file is read and closed.
    EXPECT_EQ(open_descriptors(), before + c.caller_fds);
    EXPECT_EQ(packet->data, message);
    // The received data is followed by a NUL just past its end.
    EXPECT_EQ(packet->data.c_str()[packet->data.size()], '\0');
    ASSERT_EQ(packet->fds.size(), c.caller_fds);
    for (std::size_t i = 0; i < c.caller_fds; ++i) {
      EXPECT_TRUE(same_file(packet->fds[i].get(), originals[i])) << "descriptor " << i;
      // Received descriptors must be close-on-exec.
      EXPECT_NE(::fcntl(packet->fds[i].get(), F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << i;
    }
    // A second receive must find nothing, so one message was exactly one packet.
    const auto next = receive(pair_.far.get());
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_FALSE(next->has_value()) << "one message became more than one packet";
  }
}

// Messages up to kInlineLimit travel inside the packet; longer ones travel as one sealed memory
// file, and no packet exceeds kMaxPacket.
TEST_F(InvokeWireReceive, NoPacketOutgrowsTheLimitAndLongMessagesTravelSealed) {
  for (const std::size_t size : {std::size_t{0}, kInlineLimit, kInlineLimit + 1, std::size_t{1} << 20}) {
    SCOPED_TRACE(testing::Message() << size << " bytes");
    const std::string message = pattern(size);
    Outbox outbox;
    ASSERT_EQ(outbox.send(pair_.near.get(), message, {}), SendResult::Sent);
    auto raw = receive_raw(pair_.far.get());
    ASSERT_TRUE(raw.has_value());
    EXPECT_LE(raw->bytes.size(), kMaxPacket);
    if (size <= kInlineLimit) {
      EXPECT_TRUE(raw->fds.empty());
      // The inline packet holds the message after its frame.
      EXPECT_NE(raw->bytes.find(message), std::string::npos);
    } else {
      ASSERT_EQ(raw->fds.size(), 1u);
      EXPECT_TRUE(is_sealed_memory_file(raw->fds[0].get(), size));
      // Reading one byte past the size proves the file holds exactly the message.
      EXPECT_EQ(read_at(raw->fds[0].get(), size + 1), message);
    }
  }
}

// A packet queued before the close is still delivered; the next receive then fails instead of
// reporting no packet.
TEST_F(InvokeWireReceive, PacketsSentBeforeThePeerClosedArriveThenTheCloseIsAnError) {
  Outbox outbox;
  ASSERT_EQ(outbox.send(pair_.near.get(), "last words", {}), SendResult::Sent);
  ASSERT_EQ(pair_.near.close(), 0);
  auto packet = take(pair_.far.get());
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(packet->data, "last words");
  EXPECT_FALSE(receive(pair_.far.get()).has_value());
}

// Raw sends with the inline frame bypass the Outbox: a packet of exactly kMaxPacket bytes is
// accepted, one byte longer is an error.
TEST_F(InvokeWireReceive, APacketOfTheLargestSizeIsTakenAndALongerOneIsAnError) {
  const std::string largest = "I" + pattern(kMaxPacket - 1);
  ASSERT_EQ(::send(pair_.near.get(), largest.data(), largest.size(), MSG_DONTWAIT), static_cast<ssize_t>(largest.size()));
  auto packet = take(pair_.far.get());
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(packet->data, std::string_view(largest).substr(1));

  const std::string longer = "I" + pattern(kMaxPacket);
  ASSERT_EQ(::send(pair_.near.get(), longer.data(), longer.size(), MSG_DONTWAIT), static_cast<ssize_t>(longer.size()));
  EXPECT_FALSE(receive(pair_.far.get()).has_value());
}

// receive's second argument limits a spilled message's size: equal to the size passes, one less
// fails.
TEST_F(InvokeWireReceive, ASpilledMessageLongerThanTheReadersLimitIsAnErrorAndItsFileIsClosed) {
  const std::string message = pattern(kInlineLimit + 100);
  for (const std::uint64_t limit : {std::uint64_t{message.size()}, std::uint64_t{message.size() - 1}}) {
    SCOPED_TRACE(testing::Message() << "limit " << limit);
    Outbox outbox;
    ASSERT_EQ(outbox.send(pair_.near.get(), message, {}), SendResult::Sent);
    const std::size_t before = open_descriptors();
    const auto got = receive(pair_.far.get(), limit);
    // The spilled file is closed whether its bytes were taken or refused.
    EXPECT_EQ(open_descriptors(), before);
    if (limit >= message.size()) {
      ASSERT_TRUE(got.has_value() && got->has_value());
      EXPECT_EQ((*got)->data, message);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

// Each forged packet must be an error, and every descriptor it carried must be closed by receive.
TEST(InvokeWireReceiveBroken, BadPacketsAreErrorsAndTheirDescriptorsAreClosed) {
  struct Bad {
    const char* what;
    std::string bytes;
    // A factory, so every case gets fresh descriptors.
    std::function<std::vector<UniqueFd>()> fds;
  };
  const auto none = [] { return std::vector<UniqueFd>(); };
  const auto a_pipe = [] {
    std::vector<UniqueFd> out;
    // Only the read end is kept; the write end closes when the temporary Pipe dies.
    out.push_back(std::move(open_pipe().read));
    return out;
  };
  const auto file_of = [](std::size_t size) {
    return [size] {
      std::vector<UniqueFd> out;
      out.push_back(sealed_memory_file("korrin-test", pattern(size)));
      return out;
    };
  };
  // Sparse, so that only a reader that believes the size pays for it.
  const auto sparse_file_of = [](std::uint64_t size) {
    return [size] {
      std::vector<UniqueFd> out;
      out.push_back(memory_file(""));
      if (::ftruncate(out.back().get(), static_cast<off_t>(size)) != 0) ADD_FAILURE() << std::strerror(errno);
      return out;
    };
  };
  // Three descriptors, one more than the two places a packet has.
  const auto three = [] {
    std::vector<UniqueFd> out;
    for (int i = 0; i < 3; ++i) out.push_back(std::move(open_pipe().read));
    return out;
  };
  // A spill frame claiming kInlineLimit + 100 bytes, reused by several cases with files that do or
  // do not match it.
  const std::string spilled = spilled_head(kInlineLimit + 100);
  const std::vector<Bad> cases = {
      {"an unknown frame", "X{}", a_pipe},
      {"an unknown frame, no descriptors", std::string("\0{}", 3), none},
      {"an empty packet", "", a_pipe},
      {"a packet too long", "I" + pattern(kMaxPacket), a_pipe},
      {"more descriptors than a packet carries", "I{}", three},
      {"a spilled message without its file", spilled, none},
      {"a spilled message in a pipe", spilled, a_pipe},
      {"a spilled message longer than its file", spilled, file_of(kInlineLimit + 99)},
      {"a spilled message short enough to go inline", spilled_head(kInlineLimit), file_of(kInlineLimit)},
      {"a spilled message too large to hold", spilled_head((std::uint64_t{1} << 30) + 1),
       sparse_file_of((std::uint64_t{1} << 30) + 1)},
      {"a spilled frame cut short", spilled.substr(0, 5), file_of(kInlineLimit + 100)},
      {"a spilled frame too long", spilled + "x", file_of(kInlineLimit + 100)},
  };
  for (const Bad& bad : cases) {
    SCOPED_TRACE(bad.what);
    SocketPair pair = open_socket_pair();
    {
      // The sender's copies close when this block ends, so the count below sees only what receive
      // may have left open.
      const std::vector<UniqueFd> fds = bad.fds();
      std::vector<int> raw;
      for (const auto& fd : fds) raw.push_back(fd.get());
      ASSERT_TRUE(send_raw(pair.near.get(), bad.bytes, raw)) << std::strerror(errno);
    }
    const std::size_t before = open_descriptors();
    const auto got = receive(pair.far.get());
    EXPECT_FALSE(got.has_value());
    // Every descriptor that arrived with the bad packet was closed.
    EXPECT_EQ(open_descriptors(), before);
  }
}

// --- Sealed memory files ---

class InvokeWireSealedFile : public testing_support::TempFolderTest {};

TEST_F(InvokeWireSealedFile, HoldsTheBytesForReadingAndMapping) {
  // Empty, one byte, and a size that is not a whole number of pages.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{100} * 1024 + 7}) {
    SCOPED_TRACE(testing::Message() << size << " bytes");
    const std::string bytes = pattern(size);
    UniqueFd fd = sealed_memory_file("korrin-test", bytes);
    ASSERT_GE(fd.get(), 0);
    EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(read_at(fd.get(), size + 1), bytes);
    // A zero-length mapping fails, so only files with bytes are mapped.
    if (size > 0) {
      void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
      ASSERT_NE(map, MAP_FAILED) << std::strerror(errno);
      EXPECT_EQ(std::string_view(static_cast<const char*>(map), size), bytes);
      ::munmap(map, size);
    }
  }
}

// Once sealed, the file refuses writes with EPERM, refuses truncation in either direction and
// refuses a writable shared mapping, and its bytes stay as they were.
TEST_F(InvokeWireSealedFile, RefusesEveryChange) {
  const std::string bytes = pattern(5000);
  UniqueFd fd = sealed_memory_file("korrin-test", bytes);
  ASSERT_GE(fd.get(), 0);
  errno = 0;
  EXPECT_EQ(::write(fd.get(), "x", 1), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(::pwrite(fd.get(), "x", 1, 0), -1);
  EXPECT_EQ(::ftruncate(fd.get(), 10), -1);
  EXPECT_EQ(::ftruncate(fd.get(), 0), -1);
  EXPECT_EQ(::ftruncate(fd.get(), 10000), -1);
  EXPECT_EQ(::mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0), MAP_FAILED);
  EXPECT_EQ(read_at(fd.get(), bytes.size() + 1), bytes);
}

// The size argument is how many bytes a reader will use: a file passes only if it is a memory file
// with write and shrink seals holding at least that many bytes.
TEST_F(InvokeWireSealedFile, OnlySealedMemoryFilesLongEnoughPass) {
  const std::string five = "hello";
  struct Case {
    const char* what;
    std::function<UniqueFd()> make;
    std::uint64_t size;
    bool sealed;
  };
  const std::vector<Case> cases = {
      {"a sealed memory file, all of it", [&] { return sealed_memory_file("t", five); }, 5, true},
      {"a sealed memory file, part of it", [&] { return sealed_memory_file("t", five); }, 1, true},
      {"a sealed memory file, none of it", [&] { return sealed_memory_file("t", five); }, 0, true},
      {"a sealed memory file, more than it holds", [&] { return sealed_memory_file("t", five); }, 6, false},
      {"an empty sealed memory file, one byte", [&] { return sealed_memory_file("t", ""); }, 1, false},
      // Growth takes nothing from a mapping of the first bytes.
      {"sealed against writing and shrinking only", [&] { return memory_file(five, F_SEAL_WRITE | F_SEAL_SHRINK); }, 5, true},
      {"an unsealed memory file", [&] { return memory_file(five); }, 5, false},
      {"sealed against shrinking only", [&] { return memory_file(five, F_SEAL_SHRINK); }, 5, false},
      {"sealed against writing only", [&] { return memory_file(five, F_SEAL_WRITE); }, 5, false},
      {"sealed against later writes only", [&] { return memory_file(five, F_SEAL_FUTURE_WRITE | F_SEAL_SHRINK); }, 5, false},
      {"a memory file that cannot be sealed", [&] { return memory_file(five, 0, 0); }, 5, false},
      {"a regular file",
       [&] {
         // A regular file in the test's temporary folder, to show that only memory files pass.
         write_file(root_ / "plain", five);
         return UniqueFd(::open((root_ / "plain").c_str(), O_RDONLY | O_CLOEXEC));
       },
       5, false},
      {"a pipe", [] { return std::move(open_pipe().read); }, 0, false},
      {"no descriptor", [] { return UniqueFd(-1); }, 0, false},
  };
  for (const Case& c : cases) {
    UniqueFd fd = c.make();
    EXPECT_EQ(is_sealed_memory_file(fd.get(), c.size), c.sealed) << c.what;
  }
}

// --- The outbox ---

class InvokeWireOutbox : public ::testing::Test {
 protected:
  // A small answer numbered `id`, so the order of arrival can be read back.
  static std::string numbered(std::uint64_t id) {
    // A 4096-byte text seeded by the id, wrapped as a Bytes answer, so the drained order can be
    // compared with the sent order.
    const std::string text = pattern(4096, id);
    return encode(answer::Bytes{.call = id, .bytes = text});
  }

  // Sends numbered answers until the socket takes no more; the last one is then queued.
  std::vector<std::string> fill(Outbox& outbox) {
    std::vector<std::string> sent;
    for (;;) {
      sent.push_back(numbered(sent.size()));
      const SendResult result = outbox.send(pair_.near.get(), sent.back(), {});
      if (result == SendResult::WouldBlock) break;
      EXPECT_EQ(result, SendResult::Sent);
      // A socket that never fills within 100000 messages stops the loop instead of hanging.
      if (result != SendResult::Sent || sent.size() > 100000) {
        ADD_FAILURE() << "the socket never filled";
        break;
      }
    }
    return sent;
  }

  // Every packet waiting on the far end.
  std::vector<Packet> drain() {
    std::vector<Packet> out;
    for (;;) {
      auto got = receive(pair_.far.get());
      if (!got) {
        ADD_FAILURE() << got.error();
        return out;
      }
      if (!*got) return out;
      out.push_back(std::move(**got));
    }
  }

  SocketPair pair_ = open_socket_pair();
};

// Messages sent while earlier ones wait must queue behind them, and flushing must deliver every
// one once, in order, with its descriptors.
TEST_F(InvokeWireOutbox, QueuesWhileThePeerIsFullAndFlushesEverythingInOrder) {
  Outbox outbox;
  std::vector<std::string> sent = fill(outbox);
  ASSERT_FALSE(outbox.empty());
  // Everything sent before WouldBlock went at once; the last message is queued.
  const std::size_t taken_at_once = sent.size() - 1;
  ASSERT_GT(taken_at_once, 0u);
  // Twice as many as the socket takes, so that flushing them needs the peer to read more than once.
  for (std::size_t i = 0; i < taken_at_once; ++i) {
    sent.push_back(numbered(sent.size()));
    EXPECT_EQ(outbox.send(pair_.near.get(), sent.back(), {}), SendResult::WouldBlock);
  }
  // The peer has read nothing yet, so flushing still blocks.
  EXPECT_EQ(outbox.flush(pair_.near.get()), SendResult::WouldBlock);
  EXPECT_FALSE(outbox.empty());

  std::vector<Packet> received = drain();
  // Only the messages that went at once arrive; the queued ones are still waiting.
  ASSERT_EQ(received.size(), taken_at_once);

  // The socket has room now, yet what is sent must wait behind what already waits.
  Pipe pipe = open_pipe();
  UniqueFd memory = memory_file("bytes");
  const std::size_t with_pipe = sent.size();
  // A BytesInFd answer passing a pipe end as the caller's descriptor.
  sent.push_back(encode(answer::BytesInFd{.call = with_pipe, .size = 5}));
  std::vector<UniqueFd> fds;
  fds.push_back(duplicate(pipe.read.get()));
  EXPECT_EQ(outbox.send(pair_.near.get(), sent.back(), std::move(fds)), SendResult::WouldBlock);
  const std::size_t spilled = sent.size();
  const std::string long_text = pattern(std::size_t{1} << 20, 3);
  // A 1 MiB answer is spilled and still carries one caller descriptor in the packet's other place.
  sent.push_back(encode(answer::Bytes{.call = spilled, .bytes = long_text}));
  fds.clear();
  fds.push_back(duplicate(memory.get()));
  EXPECT_EQ(outbox.send(pair_.near.get(), sent.back(), std::move(fds)), SendResult::WouldBlock);
  // An empty message must also keep its place in the queue.
  sent.push_back("");
  EXPECT_EQ(outbox.send(pair_.near.get(), sent.back(), {}), SendResult::WouldBlock);

  SendResult result = SendResult::WouldBlock;
  // Flush and drain alternate until the queue empties, with a cap of 1000 rounds.
  for (int round = 0; round < 1000 && result == SendResult::WouldBlock; ++round) {
    result = outbox.flush(pair_.near.get());
    for (Packet& packet : drain()) received.push_back(std::move(packet));
  }
  EXPECT_EQ(result, SendResult::Sent);
  EXPECT_TRUE(outbox.empty());
  // Flushing an empty outbox reports Sent.
  EXPECT_EQ(outbox.flush(pair_.near.get()), SendResult::Sent);
  EXPECT_TRUE(drain().empty()) << "something was sent twice";

  ASSERT_EQ(received.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(received[i].data, sent[i]) << "message " << i << " arrived out of order or damaged";
    // Only the two answers sent with a descriptor may arrive with one.
    const std::size_t fds_expected = i == with_pipe || i == spilled ? 1 : 0;
    ASSERT_EQ(received[i].fds.size(), fds_expected) << "message " << i;
  }
  EXPECT_TRUE(same_file(received[with_pipe].fds[0].get(), pipe.read.get()));
  EXPECT_TRUE(same_file(received[spilled].fds[0].get(), memory.get()));
}

// With the peer closed, send fails for both inline and spilled messages and queues nothing.
TEST_F(InvokeWireOutbox, SendingToAClosedPeerFails) {
  ASSERT_EQ(pair_.far.close(), 0);
  Outbox outbox;
  EXPECT_EQ(outbox.send(pair_.near.get(), encode(answer::Json{.call = 1, .text = "{}"}), {}), SendResult::Failed);
  EXPECT_TRUE(outbox.empty());
  EXPECT_EQ(outbox.send(pair_.near.get(), pattern(kInlineLimit + 1), {}), SendResult::Failed);
  EXPECT_TRUE(outbox.empty());
}

// A flush that fails drops every waiting message and closes the descriptors they held.
TEST_F(InvokeWireOutbox, FlushingToAClosedPeerFailsAndDropsWhatWaitedWithItsDescriptors) {
  Outbox outbox;
  fill(outbox);
  ASSERT_FALSE(outbox.empty());
  std::vector<UniqueFd> fds;
  fds.push_back(std::move(open_pipe().read));
  EXPECT_EQ(outbox.send(pair_.near.get(), "with a descriptor", std::move(fds)), SendResult::WouldBlock);
  ASSERT_EQ(pair_.far.close(), 0);

  // Counted after the pipe end moved into the outbox, so its closing shows as one fewer.
  const std::size_t before = open_descriptors();
  EXPECT_EQ(outbox.flush(pair_.near.get()), SendResult::Failed);
  EXPECT_TRUE(outbox.empty());
  EXPECT_EQ(open_descriptors(), before - 1);
}

// What a message keeps alive (a descriptor budget's slot, say) lasts exactly as long as the
// message is in the outbox: released at once when it goes out at once, when it goes out later,
// or when it is dropped.
TEST_F(InvokeWireOutbox, WhatAMessageKeepsIsReleasedOnceItHasGoneOrBeenDropped) {
  // The shared_ptr passed as send's fourth argument lives as long as the outbox keeps the message;
  // the weak_ptr shows when it was released.
  Outbox outbox;
  std::weak_ptr<int> kept;
  const auto send_keeping = [&](std::uint64_t id) {
    auto keep = std::make_shared<int>(0);
    kept = keep;
    return outbox.send(pair_.near.get(), numbered(id), {}, std::move(keep));
  };
  EXPECT_EQ(send_keeping(0), SendResult::Sent);
  EXPECT_TRUE(kept.expired()) << "sent at once";
  // Clears the socket so the next fill starts from empty.
  drain();

  fill(outbox);
  EXPECT_EQ(send_keeping(1), SendResult::WouldBlock);
  EXPECT_FALSE(kept.expired());
  for (int round = 0; round < 1000 && outbox.flush(pair_.near.get()) == SendResult::WouldBlock; ++round) drain();
  EXPECT_TRUE(outbox.empty());
  EXPECT_TRUE(kept.expired()) << "sent later";
  drain();

  fill(outbox);
  EXPECT_EQ(send_keeping(2), SendResult::WouldBlock);
  outbox.clear();
  EXPECT_TRUE(kept.expired()) << "dropped";
}

// Two caller descriptors plus the spill's own file are three, one more than a packet carries.
TEST_F(InvokeWireOutbox, MoreDescriptorsThanAPacketCarriesAreNotSent) {
  // A spilled message takes one of the two places itself.
  Outbox outbox;
  std::vector<UniqueFd> fds;
  fds.push_back(std::move(open_pipe().read));
  fds.push_back(std::move(open_pipe().read));
  const std::size_t before = open_descriptors();
  EXPECT_NE(outbox.send(pair_.near.get(), pattern(kInlineLimit + 1), std::move(fds)), SendResult::Sent);
  // Both refused descriptors are closed.
  EXPECT_EQ(open_descriptors(), before - 2);
  const auto got = receive(pair_.far.get());
  ASSERT_TRUE(got.has_value()) << got.error();
  // Nothing reached the peer.
  EXPECT_FALSE(got->has_value());
}

// Messages held before a socket exists are sent first, in order, on the first flush.
TEST_F(InvokeWireOutbox, HeldMessagesGoFirstOnceThereIsASocket) {
  // Calls made before the socket exists wait in order, a long one spilled like any other.
  Outbox outbox;
  const std::vector<std::string> held = {"first", pattern(kInlineLimit + 1), "third"};
  for (const auto& message : held) ASSERT_TRUE(outbox.hold(message, {}));
  EXPECT_FALSE(outbox.empty());
  // Though the socket has room, the new message must wait behind the held ones.
  EXPECT_EQ(outbox.send(pair_.near.get(), "after", {}), SendResult::WouldBlock) << "a later call waits behind them";
  EXPECT_EQ(outbox.flush(pair_.near.get()), SendResult::Sent);
  const auto received = drain();
  ASSERT_EQ(received.size(), 4u);
  for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(received[i].data, held[i]) << i;
  EXPECT_EQ(received[3].data, "after");
  // The spill's memory file is consumed by receive, so the caller sees no descriptor.
  EXPECT_TRUE(received[1].fds.empty()) << "the spill's own file is read and closed";
}

// A send refused for too many descriptors must leave the queued messages untouched.
TEST_F(InvokeWireOutbox, TooManyDescriptorsAreRefusedWithoutSpoilingWhatWaits) {
  Outbox outbox;
  std::vector<std::string> sent = fill(outbox);
  ASSERT_FALSE(outbox.empty());
  std::vector<UniqueFd> fds;
  for (int i = 0; i < 3; ++i) fds.push_back(std::move(open_pipe().read));
  // The refused message is not queued, which the order check below confirms.
  EXPECT_EQ(outbox.send(pair_.near.get(), "too many", std::move(fds)), SendResult::Failed);
  // What waited still goes, in order, once the peer reads.
  std::vector<Packet> received;
  for (int round = 0; round < 1000 && received.size() < sent.size(); ++round) {
    for (auto& p : drain()) received.push_back(std::move(p));
    // The queue may still block while the peer catches up, but must never fail.
    EXPECT_NE(outbox.flush(pair_.near.get()), SendResult::Failed);
  }
  ASSERT_EQ(received.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(received[i].data, sent[i]) << i;
}

}  // namespace
}  // namespace korrin_desktop::platform::wire
