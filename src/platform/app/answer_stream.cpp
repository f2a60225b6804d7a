/*
 * Sends a streamed answer's bytes to the page's socket without ever blocking, keeping whatever the
 * socket refuses in a StreamTail. AnswerStream::write drains that tail first and sends new bytes
 * straight to the socket only once it is empty, so bytes keep their order. finish moves the tail
 * out and hands it off only while bytes still wait; otherwise the socket closes with it.
 */
#include "app/answer_stream.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

namespace korrin_desktop::platform {

std::int64_t send_now(int socket, std::span<const std::uint8_t> bytes) {
  std::uint64_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // A full socket ends the loop with the count sent so far, possibly zero, and the caller keeps
    // the rest.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      // A send of zero bytes is reported as EPIPE, so callers treat it like a peer that has gone.
      if (n == 0) errno = EPIPE;
      return -1;
    }
    sent += static_cast<std::uint64_t>(n);
  }
  return static_cast<std::int64_t>(sent);
}

StreamTail::StreamTail(UniqueFd socket, std::shared_ptr<void> keep) : socket_(std::move(socket)), keep_(std::move(keep)) {}

StreamTail::StreamTail(StreamTail&& other) noexcept
    : socket_(std::move(other.socket_)), keep_(std::move(other.keep_)), pieces_(std::move(other.pieces_)),
      front_sent_(std::exchange(other.front_sent_, 0)), waiting_(std::exchange(other.waiting_, 0)) {
  // Clearing the moved-from deque keeps its pieces in step with its waiting_ of zero.
  other.pieces_.clear();
}

StreamTail& StreamTail::operator=(StreamTail&& other) noexcept {
  if (this == &other) return *this;
  socket_ = std::move(other.socket_);
  keep_ = std::move(other.keep_);
  pieces_ = std::move(other.pieces_);
  other.pieces_.clear();
  front_sent_ = std::exchange(other.front_sent_, 0);
  waiting_ = std::exchange(other.waiting_, 0);
  return *this;
}

void StreamTail::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  pieces_.emplace_back(bytes.begin(), bytes.end());
  waiting_ += bytes.size();
}

StreamTail::Progress StreamTail::send() {
  while (!pieces_.empty()) {
    const auto& front = pieces_.front();
    // For example, a 10-byte piece with front_sent_ 4 leaves a 6-byte span starting at offset 4.
    const std::span<const std::uint8_t> rest(front.data() + front_sent_, front.size() - front_sent_);
    const std::int64_t n = send_now(socket_.get(), rest);
    if (n < 0) return Progress::Failed;
    front_sent_ += static_cast<std::size_t>(n);
    waiting_ -= static_cast<std::uint64_t>(n);
    if (front_sent_ < front.size()) return Progress::Waiting;
    // Each piece goes back to the system as soon as the page's socket has it.
    pieces_.pop_front();
    front_sent_ = 0;
  }
  return Progress::Done;
}

AnswerStream::AnswerStream(UniqueFd socket, TailHandOff hand_off, std::shared_ptr<void> keep)
    : tail_(std::move(socket), std::move(keep)), hand_off_(std::move(hand_off)) {}

bool AnswerStream::write(std::span<const std::uint8_t> bytes) {
  if (tail_.waiting() > 0) {
    const auto progress = tail_.send();
    if (progress == StreamTail::Progress::Failed) return false;
    // New bytes must queue behind those still waiting; sending them now would put them ahead in
    // the stream.
    if (progress == StreamTail::Progress::Waiting) {
      tail_.append(bytes);
      return true;
    }
  }
  // The page keeps up: straight into its socket, without a copy here.
  const std::int64_t sent = send_now(tail_.socket(), bytes);
  if (sent < 0) return false;
  // If 60 of 100 bytes go out, the last 40 are copied into the tail; if all go, nothing is
  // appended.
  tail_.append(bytes.subspan(static_cast<std::size_t>(sent)));
  return true;
}

void AnswerStream::finish() && {
  StreamTail tail = std::move(tail_);
  // Otherwise the stream closes here, with the tail: the page has all of it, or has gone.
  if (tail.send() == StreamTail::Progress::Waiting) hand_off_(std::move(tail));
}

}  // namespace korrin_desktop::platform
