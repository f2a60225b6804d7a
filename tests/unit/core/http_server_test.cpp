#include "net/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace korrin_desktop::platform {
namespace {

using namespace std::chrono_literals;
using Handler = std::function<void(IncomingRequest&)>;

// A server on a free port whose requests each run `handler` on a thread of their own.
class HttpServerTest : public testing::Test {
 protected:
  void serve(Handler handler, HttpConnectionLimits limits = {}) {
    auto server = HttpServer::bind_loopback(0, limits);
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    ASSERT_TRUE(server_->serve([handler](std::unique_ptr<IncomingRequest> request) { handler(*request); }));
  }
  void TearDown() override {
    if (server_) server_->unblock();
  }

  int connect_client() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server_->port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  static void send_text(int fd, std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Everything the server sends until it closes, or until `timeout` passes.
  static std::string read_all(int fd, std::chrono::milliseconds timeout = 15s) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  // What the server sends until `needle` has come, or until `timeout` passes.
  static std::string read_until(int fd, std::string_view needle, std::chrono::milliseconds timeout = 5s) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline)
      out += read_all(fd, 50ms);
    return out;
  }

  // Sends `request` on a new connection and returns what comes back until the server closes.
  std::string exchange(std::string_view request) {
    const int fd = connect_client();
    send_text(fd, request);
    auto out = read_all(fd);
    ::close(fd);
    return out;
  }

  static std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

  // Whether the server closes `fd` (the end of the stream or a reset) within `timeout`, with
  // nothing sent before.
  static bool closed_unanswered(int fd, std::chrono::milliseconds timeout = 15s) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
  }

  static std::size_t threads_of_this_process() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) count += entry.exists() ? 1 : 0;
    return count;
  }

  std::unique_ptr<HttpServer> server_;
};

Handler echo_handler(std::size_t limit = 1 << 20) {
  return [limit](IncomingRequest& r) {
    auto body = r.read_body(limit);
    if (!body) return;  // dropped: the server answers 500
    std::string text = r.method() + " " + r.target() + "\n";
    for (const auto& [name, value] : r.headers()) text += name + "=" + value + "\n";
    text += "body=" + *body;
    r.respond(200, {{"X-First", "1"}, {"Bad Name", "x"}, {"X-Bad-Value", "a\r\nInjected: 1"}, {"X-Last", "2"}}, text);
  };
}

TEST_F(HttpServerTest, ParsesTheRequestAndKeepsTheConnectionForTheNext) {
  serve(echo_handler());
  const int fd = connect_client();
  send_text(fd, "POST /mcp?x=1 HTTP/1.1\r\nHost: 127.0.0.1:1\r\nX-B: two\r\nx-a:  one  \r\nContent-Length: 5\r\n\r\nhello");
  const auto first = read_until(fd, "body=hello");
  EXPECT_EQ(status_line(first), "HTTP/1.1 200 OK");
  EXPECT_NE(first.find("POST /mcp?x=1\nHost=127.0.0.1:1\nX-B=two\nx-a=one\nContent-Length=5\nbody=hello"),
            std::string::npos)
      << first;
  // Given headers first, in their order, the invalid ones left out; then the server's own.
  EXPECT_NE(first.find("\r\nX-First: 1\r\nX-Last: 2\r\nDate: "), std::string::npos) << first;
  // The date in HTTP's one format, in GMT, and the time of the answer.
  const auto date_at = first.find("Date: ") + 6;
  const std::string date = first.substr(date_at, first.find("\r\n", date_at) - date_at);
  std::tm tm{};
  const char* end = strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  ASSERT_TRUE(end != nullptr && *end == '\0') << date;
  EXPECT_EQ(date.size(), 29u) << date;
  EXPECT_LE(std::abs(std::difftime(timegm(&tm), std::time(nullptr))), 5.0) << date;
  EXPECT_EQ(first.find("Injected"), std::string::npos);
  EXPECT_EQ(first.find("Connection: close"), std::string::npos);
  send_text(fd, "GET /again HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  const auto second = read_all(fd);
  EXPECT_EQ(status_line(second), "HTTP/1.1 200 OK");
  EXPECT_NE(second.find("GET /again\n"), std::string::npos);
  EXPECT_NE(second.find("Connection: close\r\n"), std::string::npos);
  ::close(fd);
}

TEST_F(HttpServerTest, ReadsChunkedBodiesAndStopsAtTheLimit) {
  serve(echo_handler(8));
  auto chunked = exchange(
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nTrailer: x\r\n\r\n");
  EXPECT_NE(chunked.find("body=abcde"), std::string::npos) << chunked;
  // A longer body gives its first 8 bytes, and the connection ends with the answer.
  auto longer = exchange("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 12\r\n\r\n0123456789ab");
  EXPECT_NE(longer.find("body=01234567"), std::string::npos) << longer;
  EXPECT_EQ(longer.find("body=012345678"), std::string::npos);
  EXPECT_NE(longer.find("Connection: close\r\n"), std::string::npos);
  auto longer_chunks = exchange("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n6\r\nghijkl\r\n0\r\n\r\n");
  EXPECT_NE(longer_chunks.find("body=abcdefgh"), std::string::npos) << longer_chunks;
  EXPECT_NE(longer_chunks.find("Connection: close\r\n"), std::string::npos);
}

TEST_F(HttpServerTest, RefusesMalformedHeadsWithTheirStatus) {
  serve(echo_handler());
  struct Case {
    std::string request;
    std::string status;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET  / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1 extra\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"G(T / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /\x01 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /\xC3\xA9 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/2.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
      {"GET / FTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nA: 1\r\n folded\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nA : 1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nA: x\x01y\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "HTTP/1.1 501 Not Implemented"},
      {"POST / HTTP/1.1\r\nExpect: magic\r\n\r\n", "HTTP/1.1 417 Expectation Failed"},
      {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414 URI Too Long"},
      {"GET / HTTP/1.1\r\n" + std::string(70000, 'a') + "\r\n\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
      // Two Host fields, whichever comes first, and however they are written.
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\nHost: evil.example\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: evil.example\r\nHost: 127.0.0.1:1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nhost: 127.0.0.1:1\r\nX: y\r\nHOST: 127.0.0.1:1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    const auto response = exchange(c.request);
    EXPECT_EQ(status_line(response), c.status) << c.request.substr(0, 80);
    EXPECT_NE(response.find("Connection: close\r\n"), std::string::npos);
  }
  std::string many = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 101; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(status_line(exchange(many + "\r\n")), "HTTP/1.1 431 Request Header Fields Too Large");
  // After all of these the server still answers.
  const auto after = exchange("GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(status_line(after), "HTTP/1.1 200 OK");
  EXPECT_NE(after.find("Connection: close\r\n"), std::string::npos);
}

// Any local user may connect: idle connections past the bound make room by closing the oldest idle
// one, so a request still gets a connection and a thread; requests in flight are never closed
// for room, and when every held connection has one, a new connection is answered 503 at once.
TEST_F(HttpServerTest, HoldsAtMost256ConnectionsAndNeverClosesOneWithARequestInFlight) {
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  int waiting = 0;
  serve([&](IncomingRequest& r) {
    if (r.target() == "/wait") {
      std::unique_lock lock(mutex);
      ++waiting;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    r.respond(200, {}, "ok");
  });
  const int in_flight = connect_client();
  send_text(in_flight, "GET /wait HTTP/1.1\r\n\r\n");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return waiting == 1; }));
  }
  // Far more idle connections than the bound; the oldest of them are closed to make room.
  std::vector<int> idle;
  for (int i = 0; i < 600; ++i) idle.push_back(connect_client());
  const auto answer = exchange("GET /now HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  // Idle for the grace time, the oldest are closed until 256 are held.
  std::vector<bool> closed(idle.size(), false);
  int count = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (count < 600 - 255 && std::chrono::steady_clock::now() < deadline) {
    for (std::size_t i = 0; i < idle.size(); ++i) {
      pollfd p{idle[i], POLLIN, 0};
      char byte;
      if (!closed[i] && ::poll(&p, 1, 0) == 1 && ::recv(idle[i], &byte, 1, MSG_DONTWAIT) == 0) {
        closed[i] = true;
        ++count;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(count, 600 - 255);
  EXPECT_LE(count, 600 - 254);
  for (int fd : idle) ::close(fd);

  // The request in flight is answered whatever happened meanwhile.
  {
    std::scoped_lock lock(mutex);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(status_line(read_until(in_flight, "ok")), "HTTP/1.1 200 OK");
  ::close(in_flight);
}

// At the upper bound a new connection closes the one held longest without a complete head, a
// half-sent one included, so that a client that sends its request at once is admitted; only when
// every held connection has a request in flight is a new one answered 503 at once.
TEST_F(HttpServerTest, AtTheBoundTheOldestHalfSentHeadMakesRoomAndOnlyRequestsInFlightGet503) {
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  int waiting = 0;
  serve(
      [&](IncomingRequest& r) {
        std::unique_lock lock(mutex);
        ++waiting;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        lock.unlock();
        r.respond(200, {}, "ok");
      },
      {.idle_from = 4, .most = 8});
  const auto wait_for_handlers = [&](int n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 30s, [&] { return waiting == n; });
  };
  std::vector<int> answered;
  for (int i = 0; i < 6; ++i) {
    answered.push_back(connect_client());
    send_text(answered.back(), "GET / HTTP/1.1\r\n\r\n");
  }
  ASSERT_TRUE(wait_for_handlers(6));
  // Two that have begun their heads, the older first; then a client with a whole request.
  const int older = connect_client();
  send_text(older, "GET / HTTP/1.1\r\n");
  const int younger = connect_client();
  send_text(younger, "GET / HTTP/1.1\r\n");
  answered.push_back(connect_client());
  send_text(answered.back(), "GET /real HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(wait_for_handlers(7));
  EXPECT_TRUE(closed_unanswered(older));
  ::close(older);
  // With every held connection in flight there is no room to make.
  send_text(younger, "\r\n");
  answered.push_back(younger);
  ASSERT_TRUE(wait_for_handlers(8));
  const auto refused = exchange("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(refused), "HTTP/1.1 503 Service Unavailable");
  {
    std::scoped_lock lock(mutex);
    release = true;
  }
  cv.notify_all();
  for (int fd : answered) {
    EXPECT_EQ(status_line(read_until(fd, "ok", 30s)), "HTTP/1.1 200 OK");
    ::close(fd);
  }
}

// Connections that send a byte of a head and wait cost no thread, however many; past the bound
// the oldest of them make room, and a request sent whole is answered all the while.
TEST_F(HttpServerTest, HalfSentHeadsTakeNoThreadAndNeverLockARequestOut) {
  serve([](IncomingRequest& r) { r.respond(200, {}, "ok"); }, {.idle_from = 16, .most = 64});
  const std::size_t threads_before = threads_of_this_process();
  std::vector<int> flood;
  std::size_t most_threads = 0;
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 64; ++i) {
      flood.push_back(connect_client());
      send_text(flood.back(), "P");
    }
    most_threads = std::max(most_threads, threads_of_this_process());
    const int fd = connect_client();
    send_text(fd, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_line(read_all(fd)), "HTTP/1.1 200 OK") << "round " << round;
    ::close(fd);
  }
  // Each answer's thread has ended or is ending; none was spent on the flood.
  EXPECT_LE(most_threads, threads_before + 2);
  // The oldest were closed for room, unanswered; the newest are still held.
  EXPECT_TRUE(closed_unanswered(flood.front()));
  EXPECT_FALSE(closed_unanswered(flood.back(), 200ms));
  for (int fd : flood) ::close(fd);
}

TEST_F(HttpServerTest, ADroppedRequestIsAnswered500AndABrokenBodyFailsTheRead) {
  std::atomic<int> failed_reads{0};
  serve([&](IncomingRequest& r) {
    if (r.target() == "/drop") return;
    if (!r.read_body(100)) ++failed_reads;
  });
  const auto dropped = exchange("GET /drop HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(status_line(dropped), "HTTP/1.1 500 Internal Server Error");
  EXPECT_NE(dropped.find("Content-Length: 0\r\n"), std::string::npos);
  EXPECT_NE(dropped.find("Connection: close\r\n"), std::string::npos);

  const int fd = connect_client();
  send_text(fd, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 50\r\n\r\nonly a part");
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(status_line(read_all(fd)), "HTTP/1.1 500 Internal Server Error");
  ::close(fd);
  EXPECT_EQ(failed_reads.load(), 1);
}

TEST_F(HttpServerTest, ExpectContinueGetsTheInterimAnswerOnlyWhenTheBodyIsRead) {
  const auto echo = echo_handler();
  serve([echo](IncomingRequest& r) {
    if (r.target() == "/refuse") return r.respond(401, {}, "no");
    echo(r);
  });
  const int fd = connect_client();
  send_text(fd, "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  EXPECT_EQ(read_until(fd, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  send_text(fd, "ok");
  EXPECT_NE(read_until(fd, "body=ok").find("body=ok"), std::string::npos);
  ::close(fd);
  // Answered from its head alone: no interim answer, and the connection ends, since the client
  // may still send the body or never send it.
  const auto refused = exchange("POST /refuse HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  EXPECT_EQ(status_line(refused), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(refused.find("100 Continue"), std::string::npos);
  EXPECT_NE(refused.find("Connection: close\r\n"), std::string::npos);
}

// The declared length is known from the head, before the body; a small body left unread is
// skipped and the connection serves the next request.
TEST_F(HttpServerTest, TheHeadGivesTheLengthAndAnUnreadSmallBodyKeepsTheConnection) {
  serve([](IncomingRequest& r) {
    const auto length = r.content_length();
    r.respond(200, {}, length ? "length=" + std::to_string(*length) : std::string("chunked"));
  });
  const int fd = connect_client();
  send_text(fd, "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_NE(read_until(fd, "length=5").find("length=5"), std::string::npos);
  send_text(fd, "POST /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
  const auto chunked = read_until(fd, "chunked");
  EXPECT_NE(chunked.find("chunked"), std::string::npos);
  // The chunked body was not read: too long to skip, it ends the connection.
  EXPECT_NE(chunked.find("Connection: close\r\n"), std::string::npos);
  ::close(fd);
  const int again = connect_client();
  send_text(again, "POST /c HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /d HTTP/1.1\r\nConnection: close\r\n\r\n");
  const auto both = read_all(again);
  EXPECT_NE(both.find("length=3"), std::string::npos) << both;
  EXPECT_NE(both.find("length=0"), std::string::npos) << both;
  ::close(again);
}

TEST_F(HttpServerTest, AHeadThatNeverEndsIsCutOffWithin5Seconds) {
  serve(echo_handler());
  const int fd = connect_client();
  const auto start = std::chrono::steady_clock::now();
  send_text(fd, "GET / HTTP/1.1\r\n");
  std::string response;
  // One byte a second: the deadline counts from the first byte, not from the last. Never before
  // 5 s; the upper bound is loose, since a busy machine only adds to it.
  for (int i = 0; i < 40 && response.empty(); ++i) {
    send_text(fd, "X");
    response = read_all(fd, 1s);
  }
  response += read_all(fd, 2s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(status_line(response), "HTTP/1.1 408 Request Timeout");
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 40s);
  ::close(fd);
}

TEST_F(HttpServerTest, UnblockStopsTakingRequestsAndLetsHandedRequestsAnswer) {
  std::atomic<bool> handed{false};
  std::atomic<bool> release{false};
  serve([&](IncomingRequest& r) {
    handed = true;
    while (!release) std::this_thread::sleep_for(5ms);
    r.respond(200, {}, "late");
  });
  const int idle = connect_client();
  const int fd = connect_client();
  send_text(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  while (!handed) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server_->stopped(), std::nullopt);
  server_->unblock();
  EXPECT_EQ(server_->stopped(), HttpStop::unblocked);
  EXPECT_EQ(connect_client(), -1);
  EXPECT_TRUE(closed_unanswered(idle));
  ::close(idle);
  release = true;
  const auto response = read_all(fd);
  EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK");
  EXPECT_NE(response.find("Connection: close\r\n"), std::string::npos);
  ::close(fd);
}

// A listening socket that fails after the start (here shut down behind the server's back) stops
// the server as failed, not as unblocked: it accepts nothing more.
TEST(HttpServerFailure, AListenerThatFailsStopsTheServerAsFailed) {
  UniqueFd listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listening.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listening.get(), 16), 0);
  const UniqueFd behind(::dup(listening.get()));
  auto server = HttpServer::on_socket(std::move(listening));
  ASSERT_TRUE(server) << server.error();
  ASSERT_TRUE((*server)->serve([](std::unique_ptr<IncomingRequest> r) { r->respond(200, {}, "ok"); }));
  EXPECT_EQ((*server)->stopped(), std::nullopt);
  ::shutdown(behind.get(), SHUT_RDWR);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!(*server)->stopped() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ((*server)->stopped(), HttpStop::failed);
  (*server)->unblock();
  EXPECT_EQ((*server)->stopped(), HttpStop::failed);
}

}  // namespace
}  // namespace korrin_desktop::platform
