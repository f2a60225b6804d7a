#pragma once
// The shell's end of a streamed byte answer (InvokeResponder::start_stream). Writing never waits
// for the page: what the page's socket does not take at once waits here, in order, so that the
// transfer that makes the bytes keeps its own pace and its own clock, whatever the page's main
// thread is doing. Each byte is either in the socket or waiting here, never in both: what waits
// is the body once at most.
//
//   auto stream = responder.start_stream({.status = 200, .json = "{}", .length = size});
//   if (!stream) return fail(stream.error());
//   for (auto piece : pieces)
//     if (!stream->write(piece)) return fail(errno);   // EPIPE: the page has gone
//   std::move(*stream).finish();                        // the rest follows as the page reads
//   std::move(responder).end_stream(size);
//
// After `finish` the bytes still waiting go to the page's channel, which sends them from the
// main loop whenever the page's end has room, with no time limit, and closes the stream after the
// last; it lets go of them, with the stream, when the page closes its end (its document went) or
// when the page's web view goes. An AnswerStream dropped without `finish` closes the stream at
// once, and the page reads a body cut short.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "wire/unique_fd.hpp"

namespace korrin_desktop::platform {

// The bytes of a streamed answer that wait for room on the page's socket, with that socket.
class StreamTail {
 public:
  enum class Progress { Done, Waiting, Failed };

  // `keep` is released with the socket, when the tail goes.
  explicit StreamTail(UniqueFd socket, std::shared_ptr<void> keep = {});
  StreamTail(StreamTail&& other) noexcept;
  StreamTail& operator=(StreamTail&& other) noexcept;

  // Puts a copy of `bytes` behind those that wait.
  void append(std::span<const std::uint8_t> bytes);
  // Sends what the socket takes now, without waiting: Done once nothing waits, Waiting while
  // something does, Failed (errno set) when the page's end has gone.
  [[nodiscard]] Progress send();
  [[nodiscard]] std::uint64_t waiting() const { return waiting_; }
  [[nodiscard]] int socket() const { return socket_.get(); }

 private:
  UniqueFd socket_;
  std::shared_ptr<void> keep_;
  std::deque<std::vector<std::uint8_t>> pieces_;
  std::size_t front_sent_ = 0;  // of pieces_.front()
  std::uint64_t waiting_ = 0;
};

// Where the tail of a finished stream goes to be delivered as the page reads.
using TailHandOff = std::move_only_function<void(StreamTail)>;

// Sends what the socket takes of `bytes` now, without waiting: the number of bytes sent, or -1
// with errno set when the socket's other end has gone. Never raises SIGPIPE.
[[nodiscard]] std::int64_t send_now(int socket, std::span<const std::uint8_t> bytes);

class AnswerStream {
 public:
  AnswerStream(UniqueFd socket, TailHandOff hand_off, std::shared_ptr<void> keep = {});
  AnswerStream(AnswerStream&&) noexcept = default;
  AnswerStream& operator=(AnswerStream&&) noexcept = default;

  // Passes `bytes` on after those written before; false, with errno set, once the page's end
  // has gone (EPIPE). Never waits.
  [[nodiscard]] bool write(std::span<const std::uint8_t> bytes);
  // The bytes written that the page's socket has not taken yet.
  [[nodiscard]] std::uint64_t waiting() const { return tail_.waiting(); }
  // The body is whole: the stream closes after its last byte, at once when nothing waits.
  void finish() &&;

 private:
  StreamTail tail_;
  TailHandOff hand_off_;
};

}  // namespace korrin_desktop::platform
