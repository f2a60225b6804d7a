/*
 * Tests cloud_header_json and CloudReplyStream. cloud_header_json keeps only four named headers
 * and writes them as JSON ordered by key. CloudReplyStream passes a site's answer on to a page:
 * on_head starts the page's stream once with the status, length and header JSON, on_data writes
 * the body into it, and finish reports the status, the size and the kept body of a 401. Page fakes
 * the page's end with a socket pair and holds any tail the shell hands on when the page has not
 * yet read everything. A body over the bound, a vanished page or a failed start make the sink
 * return false, set failure(), and make finish return that text.
 */
#include "account/cloud_reply.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korrin_desktop {
namespace {

using account::CloudReplyStream;

// The length defaults to unknown, as for an answer that announced none.
platform::HttpHead head_of(int status, std::vector<platform::HttpHeader> headers,
                           std::optional<std::uint64_t> length = std::nullopt) {
  platform::HttpHead head;
  head.status = status;
  head.headers = std::move(headers);
  head.content_length = length;
  return head;
}

// The span borrows the text's storage, so it is only used within the call it is passed to, as
// every call here does.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(CloudHeaderJson, CopiesTheFourHeadersInKeyOrder) {
  // The first content-type wins and the second is dropped, x-other is never copied, and the output
  // is in key order whatever the input order.
  const auto head = head_of(200, {{"x-korrin-version", "7"},
                                  {"content-type", "application/json"},
                                  {"x-other", "dropped"},
                                  {"retry-after", "120"},
                                  {"x-korrin-sha256", "ab12"},
                                  {"content-type", "text/plain"}});
  EXPECT_EQ(account::cloud_header_json(head),
            R"({"content-type":"application/json","retry-after":"120","x-korrin-sha256":"ab12","x-korrin-version":"7"})");
}

TEST(CloudHeaderJson, LeavesOutValuesThatAreNotHeaderTextAndGivesAnEmptyObject) {
  // With no headers at all the result is still a JSON object, "{}", never an empty string.
  EXPECT_EQ(account::cloud_header_json(head_of(204, {})), "{}");
  // The first value of a repeated header decides, even when a later one would be text.
  EXPECT_EQ(account::cloud_header_json(
                head_of(200, {{"content-type", "caf\xc3\xa9"}, {"content-type", "text/plain"}, {"retry-after", "1\t2"}})),
            R"({"retry-after":"1\t2"})");
}

// The page's side of a stream: the head it was sent, the socket end it reads, and what the
// shell handed on to be delivered once the transfer had ended.
struct Page {
  // The StreamHead of the latest start, kept so that tests can check its status and length.
  std::optional<platform::StreamHead> head;
  std::string head_json;
  platform::UniqueFd end{-1};
  // Counts starts, so a test can prove that the page was never told of an answer refused at its
  // head.
  int starts = 0;
  std::optional<platform::StreamTail> tail;

  // Each start makes a fresh socket pair: pair[1] stays here as the page's end, and pair[0] goes
  // to the shell with a callback that stores any tail handed on.
  account::StartStream starter() {
    return [this](const platform::StreamHead& h) -> std::expected<platform::AnswerStream, std::string> {
      ++starts;
      head = h;
      head_json = std::string(h.json);
      int pair[2];
      // On failure the start reports an error text instead of a stream, the same path that
      // AStreamThatCannotStartStopsTheTransferWithItsText drives with its own starter.
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::unexpected("socketpair");
      end = platform::UniqueFd(pair[1]);
      return platform::AnswerStream(platform::UniqueFd(pair[0]),
                                    [this](platform::StreamTail handed) { tail.emplace(std::move(handed)); });
    };
  }
  // Everything up to the stream's end: it ends only once the shell's side has closed it, which
  // for a handed-on tail is after its last byte.
  std::string read_to_end() {
    // Delivery runs on its own thread because the loop below must drain the socket at the same
    // time. Sending from this thread would stall as soon as the socket's buffer filled.
    std::thread deliver([this] {
      if (!tail) return;
      // Waiting means the socket is full, so the thread blocks in poll with no timeout until there
      // is room, then sends again.
      while (tail->send() == platform::StreamTail::Progress::Waiting) {
        pollfd room{.fd = tail->socket(), .events = POLLOUT, .revents = 0};
        (void)::poll(&room, 1, -1);
      }
      // Dropping the tail after its last byte lets the shell's side close, which is what lets the
      // read loop below reach its end.
      tail.reset();
    });
    std::string out;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(end.get(), buffer, sizeof buffer);
      // Zero is the end of the stream, and a read error also stops the loop.
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    deliver.join();
    return out;
  }
};

TEST(CloudReplyStream, SendsTheHeadThenStreamsTheBodyAndClosesTheStreamAtTheEnd) {
  Page page;
  // Bounds the body at 1024 bytes, well above the 11 announced.
  CloudReplyStream reply(1024, page.starter());
  auto& sink = reply.sink();
  ASSERT_TRUE(sink.on_head(head_of(201, {{"content-type", "text/plain"}, {"x-other", "no"}}, 11)));
  ASSERT_EQ(page.starts, 1);
  EXPECT_EQ(page.head->status, 201);
  EXPECT_EQ(page.head_json, R"({"content-type":"text/plain"})");
  EXPECT_EQ(page.head->length, std::optional<std::uint64_t>(11));
  ASSERT_TRUE(sink.on_data(bytes_of("hello ")));
  ASSERT_TRUE(sink.on_data(bytes_of("world")));
  // finish consumes the reply and is called before the page reads anything, so whatever is still
  // unsent reaches the page through the tail.
  auto body = std::move(reply).finish();
  ASSERT_TRUE(body.has_value()) << body.error();
  EXPECT_EQ(body->status, 201);
  EXPECT_EQ(body->size, 11u);
  EXPECT_EQ(body->kept, "") << "only a 401's body is kept";
  EXPECT_EQ(page.read_to_end(), "hello world");
}

TEST(CloudReplyStream, ABodyWithoutAnnouncedLengthStreamsWholeAndAnEmptyOneEndsAtOnce) {
  Page page;
  // 16 << 20 is 16777216 bytes, above the 20 × 400000 = 8000000 bytes sent below, so the bound is
  // never hit here.
  CloudReplyStream growing(16 << 20, page.starter());
  ASSERT_TRUE(growing.sink().on_head(head_of(200, {})));
  EXPECT_EQ(page.head->length, std::nullopt);
  // Far more than a socket holds, to a page that reads nothing until the transfer has ended.
  std::string sent;
  // Twenty pieces of 400000 bytes each, filled with 'a' through 't', so read_to_end can check the
  // order as well as the size.
  for (char c = 'a'; c < 'a' + 20; ++c) {
    const std::string piece(400000, c);
    ASSERT_TRUE(growing.sink().on_data(bytes_of(piece)));
    sent += piece;
  }
  auto grown = std::move(growing).finish();
  ASSERT_TRUE(grown.has_value());
  EXPECT_EQ(grown->size, sent.size());
  ASSERT_TRUE(page.tail.has_value()) << "what the page had not read waits to be delivered";
  // Bytes still waiting in the tail show that the shell queued what the full socket could not
  // take, rather than dropping it.
  EXPECT_GT(page.tail->waiting(), 0u);
  EXPECT_EQ(page.read_to_end(), sent);

  Page empty_page;
  CloudReplyStream empty(1024, empty_page.starter());
  ASSERT_TRUE(empty.sink().on_head(head_of(204, {})));
  auto body = std::move(empty).finish();
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->status, 204);
  EXPECT_EQ(body->size, 0u);
  EXPECT_EQ(empty_page.head_json, "{}");
  EXPECT_EQ(empty_page.read_to_end(), "");
}

TEST(CloudReplyStream, ABodyOverTheBoundStopsTheTransfer) {
  Page never;
  CloudReplyStream announced(10 * 1024 * 1024, never.starter());
  // An announced length one byte over the bound is refused at the head, before any stream is
  // started.
  EXPECT_FALSE(announced.sink().on_head(head_of(200, {}, 10 * 1024 * 1024 + 1)));
  EXPECT_EQ(announced.failure(), "the answer's body is larger than 10 MiB");
  EXPECT_EQ(never.starts, 0) << "the page hears nothing of an answer refused before its body";
  EXPECT_FALSE(std::move(announced).finish().has_value());

  Page page;
  CloudReplyStream found(10 * 1024 * 1024, page.starter());
  ASSERT_TRUE(found.sink().on_head(head_of(200, {})));
  // 10485759 bytes. With "b" the body reaches exactly the bound, which is allowed, and "!" takes
  // it one byte over.
  const std::string most(10 * 1024 * 1024 - 1, 'a');
  EXPECT_TRUE(found.sink().on_data(bytes_of(most)));
  EXPECT_TRUE(found.sink().on_data(bytes_of("b")));
  EXPECT_FALSE(found.sink().on_data(bytes_of("!")));
  EXPECT_EQ(found.failure(), "the answer's body is larger than 10 MiB");
  const auto body = std::move(found).finish();
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error(), "the answer's body is larger than 10 MiB");
  EXPECT_FALSE(page.tail.has_value()) << "nothing of a failed transfer is delivered later";
  const std::string got = page.read_to_end();
  // The page gets a strict prefix of what was sent, since a failed transfer hands on no tail.
  EXPECT_LT(got.size(), most.size()) << "the stream closed at once, cut short";
  EXPECT_EQ(got, most.substr(0, got.size()));
}

TEST(CloudReplyStream, KeepsTheBodyOfA401ForTheRevocationRule) {
  Page page;
  CloudReplyStream reply(1024, page.starter());
  ASSERT_TRUE(reply.sink().on_head(head_of(401, {{"content-type", "application/json"}})));
  // The 401's body comes in two pieces, and finish must give them joined as one kept text.
  ASSERT_TRUE(reply.sink().on_data(bytes_of(R"({"code":)")));
  ASSERT_TRUE(reply.sink().on_data(bytes_of(R"("token_expired"})")));
  auto body = std::move(reply).finish();
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->kept, R"({"code":"token_expired"})");
  EXPECT_EQ(page.read_to_end(), R"({"code":"token_expired"})") << "the page still gets the 401's body";
}

TEST(CloudReplyStream, APageThatHasGoneStopsTheTransferWithoutASignal) {
  Page page;
  CloudReplyStream reply(1 << 20, page.starter());
  // The length of 100 is announced but never reached: the page's end is closed before any data.
  ASSERT_TRUE(reply.sink().on_head(head_of(200, {}, 100)));
  (void)page.end.close();
  // A plain write would raise SIGPIPE here and end this test's process.
  EXPECT_FALSE(reply.sink().on_data(bytes_of("bytes nobody reads")));
  EXPECT_EQ(reply.failure(), "the page has gone");
  EXPECT_FALSE(std::move(reply).finish().has_value());
}

TEST(CloudReplyStream, AStreamThatCannotStartStopsTheTransferWithItsText) {
  // This starter always fails, so the failure text comes from the start itself.
  CloudReplyStream reply(1024, [](const platform::StreamHead&) -> std::expected<platform::AnswerStream, std::string> {
    return std::unexpected("the answer's stream could not be made: Too many open files");
  });
  EXPECT_FALSE(reply.sink().on_head(head_of(200, {}, 3)));
  EXPECT_EQ(reply.failure(), "the answer's stream could not be made: Too many open files");
  // After a failed start, every later on_data is refused too.
  EXPECT_FALSE(reply.sink().on_data(bytes_of("abc")));
  const auto body = std::move(reply).finish();
  ASSERT_FALSE(body.has_value());
}

TEST(CloudReplyStream, ASiteAnswerWithoutAHeadIsAnError) {
  Page page;
  CloudReplyStream reply(1024, page.starter());
  // finish without any on_head is an error even though nothing else failed.
  const auto body = std::move(reply).finish();
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error(), "the site's answer had no head");
}

}  // namespace
}  // namespace korrin_desktop
