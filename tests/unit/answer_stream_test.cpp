/*
 * Tests AnswerStream, which writes to a page over a Unix socket without waiting and keeps whatever
 * the socket cannot take. On finish it hands any bytes still waiting to a StreamTail through its
 * callback. Pair builds the socket pair, holds the page end and records the handed tail.
 * read_to_end then drains the page end while a second thread delivers the tail.
 */
#include "app/answer_stream.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <thread>

namespace korrin_desktop::platform {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A stream whose page end the test holds, and the tail it hands on when it is finished.
struct Pair {
  UniqueFd page{-1};
  std::optional<StreamTail> tail;
  int hand_offs = 0;

  AnswerStream open() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    page = UniqueFd(fds[1]);
    // Counting hand-offs lets a test tell a stream that closed at once from one whose waiting
    // bytes moved to a tail.
    return AnswerStream(UniqueFd(fds[0]), [this](StreamTail handed) {
      ++hand_offs;
      tail.emplace(std::move(handed));
    });
  }
  // Everything the page end gets until the stream closes, delivering the tail meanwhile as the
  // page's channel would, whenever the socket has room.
  std::string read_to_end() {
    // Delivery runs on its own thread because the tail can only send as fast as this thread reads.
    // On one thread, both would stall once the socket filled.
    std::thread deliver([this] {
      if (!tail) return;
      while (tail->send() == StreamTail::Progress::Waiting) {
        pollfd room{.fd = tail->socket(), .events = POLLOUT, .revents = 0};
        (void)::poll(&room, 1, -1);
      }
      // Dropping the tail lets go of its socket end, so the read loop below can reach end of file.
      tail.reset();
    });
    std::string out;
    char buffer[65536];
    for (ssize_t n; (n = ::read(page.get(), buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    deliver.join();
    return out;
  }
};

std::string body_of(std::size_t pieces, std::size_t size) {
  std::string body;
  // Each piece repeats one letter, cycling from A to Z, so bytes lost or out of order change the
  // text.
  for (std::size_t i = 0; i < pieces; ++i) body += std::string(size, static_cast<char>('A' + i % 26));
  return body;
}

TEST(AnswerStream, WritesToAPageThatReadsNothingNeverWaitAndEveryByteFollowsInOrderLater) {
  Pair pair;
  auto stream = pair.open();
  const std::string body = body_of(40, 256 * 1024);  // 10 MiB: far past what the socket holds
  for (std::size_t at = 0; at < body.size(); at += 256 * 1024)
    ASSERT_TRUE(stream.write(bytes_of(std::string_view(body).substr(at, 256 * 1024))));
  // waiting() counts only the bytes the stream holds back, so it lies strictly between none and
  // the whole 10 MiB.
  const std::uint64_t waiting = stream.waiting();
  EXPECT_GT(waiting, 0u);
  EXPECT_LT(waiting, body.size()) << "what the socket took does not wait here as well";
  std::move(stream).finish();
  ASSERT_EQ(pair.hand_offs, 1);
  EXPECT_EQ(pair.tail->waiting(), waiting);
  EXPECT_EQ(pair.read_to_end(), body);
}

TEST(AnswerStream, APageThatReadsAlongGetsTheBytesStraightAndNothingIsHandedOn) {
  Pair pair;
  auto stream = pair.open();
  ASSERT_TRUE(stream.write(bytes_of("small ")));
  ASSERT_TRUE(stream.write(bytes_of("answer")));
  EXPECT_EQ(stream.waiting(), 0u);
  std::move(stream).finish();
  EXPECT_EQ(pair.hand_offs, 0) << "nothing waits: the stream closes at once";
  EXPECT_EQ(pair.read_to_end(), "small answer");
}

TEST(AnswerStream, BytesThatWaitGoBeforeLaterOnesOnceThePageReadsAgain) {
  Pair pair;
  auto stream = pair.open();
  const std::string first = body_of(8, 128 * 1024);
  ASSERT_TRUE(stream.write(bytes_of(first)));
  ASSERT_GT(stream.waiting(), 0u);
  // The page takes a little, then the next write must send what waited first.
  std::string got(64 * 1024, '\0');
  // Reading 64 KiB frees room in the socket. The next write must first flush what waited before it
  // sends "tail".
  ASSERT_EQ(::read(pair.page.get(), got.data(), got.size()), static_cast<ssize_t>(got.size()));
  ASSERT_TRUE(stream.write(bytes_of("tail")));
  std::move(stream).finish();
  EXPECT_EQ(got + pair.read_to_end(), first + "tail");
}

TEST(AnswerStream, APageThatHasGoneFailsTheWriteWithEpipeAndNoSignal) {
  // Runs once with nothing queued and once with 4 MiB queued, so both the direct send and the
  // queued path meet the closed peer.
  for (const std::size_t before : {std::size_t{0}, std::size_t{4} << 20}) {
    Pair pair;
    auto stream = pair.open();
    // With bytes waiting, and without.
    if (before > 0) {
      ASSERT_TRUE(stream.write(bytes_of(std::string(before, 'w'))));
    }
    (void)pair.page.close();
    // errno is cleared first, so the check below sees the value set by the failed write. A SIGPIPE
    // would have ended the test process instead.
    errno = 0;
    EXPECT_FALSE(stream.write(bytes_of("nobody reads this"))) << before;
    EXPECT_EQ(errno, EPIPE) << before;
  }
}

TEST(AnswerStream, DroppedWithoutFinishingItClosesAtOnceAndWhatWaitedIsLost) {
  Pair pair;
  {
    auto stream = pair.open();
    ASSERT_TRUE(stream.write(bytes_of(std::string(4 << 20, 'x'))));
    ASSERT_GT(stream.waiting(), 0u);
  }
  // A stream dropped without finish hands nothing on. The page gets only what the socket had
  // already taken, and all of it is x.
  EXPECT_EQ(pair.hand_offs, 0);
  const std::string got = pair.read_to_end();
  EXPECT_LT(got.size(), std::size_t{4} << 20);
  EXPECT_EQ(got, std::string(got.size(), 'x'));
}

TEST(StreamTail, ThePageEndClosedMidDeliveryFailsIt) {
  Pair pair;
  auto stream = pair.open();
  ASSERT_TRUE(stream.write(bytes_of(std::string(4 << 20, 'y'))));
  std::move(stream).finish();
  ASSERT_TRUE(pair.tail.has_value());
  (void)pair.page.close();
  EXPECT_EQ(pair.tail->send(), StreamTail::Progress::Failed);
  EXPECT_EQ(errno, EPIPE);
}

}  // namespace
}  // namespace korrin_desktop::platform
