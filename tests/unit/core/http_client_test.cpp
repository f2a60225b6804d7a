// The proxy rule as a table over a made-up environment, and the client against a one-shot
// plain-HTTP server on loopback that answers with canned bytes, and against a server that keeps
// its connections and counts them.

#include "net/http_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korrin_desktop::platform {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

ProxySetting proxy_for(const Env& env) {
  return proxy_from_environment([&](std::string_view name) -> std::optional<std::string> {
    // Env's std::less<> comparator lets find take the string_view directly; an absent name becomes
    // nullopt, which differs from a variable set to the empty string.
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// One row: an environment and the proxy and no-proxy values expected from it, empty when none is
// chosen.
struct ProxyCase {
  Env env;
  std::string proxy;
  std::string no_proxy;
};

TEST(ProxyRule, FirstUsableVariableWinsInItsOrder) {
  const std::vector<ProxyCase> cases = {
      {{}, "", ""},
      {{{"HTTPS_PROXY", "http://127.0.0.1:3128"}}, "http://127.0.0.1:3128", ""},
      {{{"HTTPS_PROXY", "http://h:1"}, {"ALL_PROXY", "http://a:2"}}, "http://a:2", ""},
      {{{"all_proxy", "http://lower:2"}, {"HTTPS_PROXY", "http://h:1"}}, "http://lower:2", ""},
      {{{"https_proxy", "http://s:1"}, {"HTTP_PROXY", "http://p:2"}}, "http://s:1", ""},
      {{{"http_proxy", "http://last:8080"}}, "http://last:8080", ""},
      // Without a scheme an address is an HTTP proxy.
      {{{"HTTPS_PROXY", "proxy.example:3128"}}, "http://proxy.example:3128", ""},
      {{{"HTTPS_PROXY", "127.0.0.1:3128"}}, "http://127.0.0.1:3128", ""},
      // Unusable values are passed over for the next variable.
      {{{"ALL_PROXY", ""}, {"HTTPS_PROXY", "http://h:1"}}, "http://h:1", ""},
      {{{"ALL_PROXY", "ftp://a:21"}, {"HTTPS_PROXY", "http://h:1"}}, "http://h:1", ""},
      {{{"ALL_PROXY", "http://a:99999"}, {"http_proxy", "http://h:1"}}, "http://h:1", ""},
      {{{"ALL_PROXY", "http://a b:1"}, {"http_proxy", "http://h:1"}}, "http://h:1", ""},
      {{{"ALL_PROXY", "http://:1"}, {"http_proxy", "http://h:1"}}, "http://h:1", ""},
      {{{"ALL_PROXY", "http://a:1/path"}, {"http_proxy", "http://h:1"}}, "http://h:1", ""},
      {{{"ALL_PROXY", "not a proxy"}}, "", ""},
      // Known schemes, user information, IPv6 and a trailing slash are fine.
      {{{"ALL_PROXY", "socks5h://127.0.0.1:1080"}}, "socks5h://127.0.0.1:1080", ""},
      {{{"ALL_PROXY", "HTTPS://p.example:443/"}}, "https://p.example:443", ""},
      {{{"ALL_PROXY", "http://user:pw@p:8080"}}, "http://user:pw@p:8080", ""},
      {{{"ALL_PROXY", "http://[::1]:8080"}}, "http://[::1]:8080", ""},
      // NO_PROXY, else no_proxy; a set but empty NO_PROXY still wins.
      {{{"NO_PROXY", "korrin.app,localhost"}, {"no_proxy", "other"}}, "", "korrin.app,localhost"},
      {{{"no_proxy", "other"}}, "", "other"},
      {{{"NO_PROXY", ""}, {"no_proxy", "other"}}, "", ""},
  };
  for (const auto& c : cases) {
    std::string label;
    // The label spells out the environment so that a failing row can be told apart in the output.
    for (const auto& [k, v] : c.env) label += k + "=" + v + " ";
    const auto got = proxy_for(c.env);
    EXPECT_EQ(got.proxy, c.proxy) << label;
    EXPECT_EQ(got.no_proxy, c.no_proxy) << label;
  }
}

// Accepts one connection, reads the request head (and a body of `expect_body` bytes), writes
// `answer` and closes.
class OneShotServer {
 public:
  // Binding to port 0 on loopback lets the kernel pick a free port, which getsockname reads back
  // for url().
  OneShotServer(std::string answer, size_t expect_body = 0, bool hang = false) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The server runs on its own thread so the client call in the test body can proceed; request_
    // is written only by this thread.
    thread_ = std::thread([this, answer = std::move(answer), expect_body, hang] {
      const int conn = ::accept(listener_, nullptr, nullptr);
      if (conn < 0) return;
      char buf[65536];
      // Keep reading until the blank line ending the head has arrived and expect_body bytes follow
      // it; with the 3 MiB body this means the terminator's index + 4 + 3145728 bytes.
      while (request_.find("\r\n\r\n") == std::string::npos || request_.size() < request_.find("\r\n\r\n") + 4 + expect_body) {
        const ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        request_.append(buf, static_cast<size_t>(n));
      }
      // A hanging server never writes, so only the client's time limit ends the exchange.
      if (hang) {
        ::read(conn, buf, sizeof buf);  // until the client gives up
      } else {
        size_t off = 0;
        // Writes may be partial, so the loop resumes at off until the whole answer is out or the
        // socket fails.
        while (off < answer.size()) {
          const ssize_t n = ::write(conn, answer.data() + off, answer.size() - off);
          if (n <= 0) break;
          off += static_cast<size_t>(n);
        }
      }
      ::close(conn);
    });
  }
  // Shutting the listener down makes a pending accept fail when no client ever connected, so the
  // join below returns.
  ~OneShotServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  [[nodiscard]] std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Valid once the server thread is done (after the client call returned).
  [[nodiscard]] const std::string& request() const { return request_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

// Each call builds a fresh client; the kept-connection tests rely on fresh clients on one thread
// still sharing a connection.
HttpClient client(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return HttpClient({.user_agent = "Test-agent/1", .time_limit = limit});
}

// The two X-Repeat lines differ only in case, to show that names are lower-cased and both are kept
// in order.
const std::string kAnswer =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\nX-Repeat: one\r\nX-REPEAT: two\r\nContent-Type: text/plain\r\n\r\nnope!";

TEST(HttpClient, AnyStatusIsAnAnswerWithLowerCasedHeadersInOrder) {
  OneShotServer server(kAnswer);
  auto c = client();
  // The second argument bounds the body kept in memory; 1024 is ample for five bytes.
  auto answer = c.send({.url = server.url("/x?y=1"), .headers = {{"X-First", "1"}, {"X-Second", ""}}}, 1024);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(answer->body, "nope!");
  EXPECT_EQ(answer->content_length, 5u);
  // Four headers in answer order: content-length, the two x-repeat lines and content-type;
  // header() returns the first match.
  ASSERT_EQ(answer->headers.size(), 4u);
  EXPECT_EQ(answer->headers[1].name, "x-repeat");
  EXPECT_EQ(answer->headers[2].name, "x-repeat");
  ASSERT_NE(answer->header("x-repeat"), nullptr);
  EXPECT_EQ(*answer->header("x-repeat"), "one");
  EXPECT_FALSE(answer->body_too_large);
}

TEST(HttpClient, SendsMethodHeadersInOrderAndTheBodyAsGiven) {
  const std::string body(3 * 1024 * 1024, 'b');  // large enough that libcurl would ask to continue
  // expect_body makes the server read all 3 MiB before answering, so the request it keeps is
  // complete.
  OneShotServer server("HTTP/1.1 204 No Content\r\n\r\n", body.size());
  auto c = client();
  auto answer = c.send({.method = "PUT",
                        .url = server.url("/put"),
                        .headers = {{"X-B", "2"}, {"X-A", "1"}},
                        .body = std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())},
                       1024);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 204);
  EXPECT_FALSE(answer->content_length);
  const auto& req = server.request();
  EXPECT_TRUE(req.starts_with("PUT /put HTTP/1.1\r\n")) << req.substr(0, 100);
  EXPECT_NE(req.find("User-Agent: Test-agent/1\r\n"), std::string::npos);
  EXPECT_LT(req.find("X-B: 2"), req.find("X-A: 1"));
  // 3145728 is the body's 3 * 1024 * 1024 bytes; no Expect or Content-Type line is added when the
  // caller set none.
  EXPECT_NE(req.find("Content-Length: 3145728\r\n"), std::string::npos);
  EXPECT_EQ(req.find("Expect:"), std::string::npos);
  EXPECT_EQ(req.find("Content-Type:"), std::string::npos);
  EXPECT_EQ(req.substr(req.find("\r\n\r\n") + 4), body);
}

// The caller checks the path it builds; the server must see that path, not a normalised one.
TEST(HttpClient, SendsThePathAsWrittenWithItsDotSegments) {
  // A new server for each path, since a OneShotServer answers only one connection.
  for (const std::string path : {"/api/v1/sync/a/./b", "/api/v1/sync/a/../b", "/a/%2e%2e/b", "/./x/../y/."}) {
    OneShotServer server("HTTP/1.1 204 No Content\r\n\r\n");
    auto c = client();
    auto answer = c.send({.url = server.url(path)}, 1024);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(server.request().starts_with("GET " + path + " HTTP/1.1\r\n")) << server.request().substr(0, 80);
  }
}

TEST(HttpClient, RefusesHeaderTextThatWouldSplitTheRequest) {
  auto c = client();
  // The request fails on the header alone, with text naming that header, so the unused port 1
  // plays no part.
  auto answer = c.send({.url = "http://127.0.0.1:1/", .headers = {{"X-A", "1\r\nX-Evil: 2"}}}, 16);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "invalid request header X-A");
}

TEST(HttpClient, ABodyPastTheBoundIsCutAndMarked) {
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n01234567890123456789");
  auto c = client();
  // A bound of 8 against a 20-byte body keeps the first 8 bytes and sets body_too_large, yet the
  // call still succeeds.
  auto answer = c.send({.url = server.url()}, 8);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(answer->body_too_large);
  EXPECT_EQ(answer->body, "01234567");
}

TEST(HttpClient, StreamGivesTheAnnouncedLengthBeforeTheFirstByteAndMayStop) {
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789");
  auto c = client();
  std::vector<std::string> events;
  // on_head records the announced length; on_data returns false on its first call, which stops the
  // transfer.
  BodySink sink{.on_head =
                    [&](const HttpHead& head) {
                      events.push_back("head " + std::to_string(head.content_length.value_or(0)));
                      return true;
                    },
                .on_data =
                    [&](std::span<const std::uint8_t> bytes) {
                      events.push_back("data " + std::to_string(bytes.size()));
                      return false;
                    }};
  auto answer = c.stream({.url = server.url()}, sink);
  ASSERT_FALSE(answer);
  // A stop from the sink is reported as kTransferStopped, not as a transport failure.
  EXPECT_EQ(answer.error(), kTransferStopped);
  // Here the ten bytes arrive in a single data call, so exactly two events are logged.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "head 10");
  EXPECT_EQ(events[1], "data 10");
}

// A header list and the length it should announce; conflict means announced_body_length must fail
// with kConflictingLengths instead.
struct FramingCase {
  HttpHeaders headers;
  std::optional<std::uint64_t> length;
  bool conflict = false;
};

TEST(AnnouncedBodyLength, ATransferEncodingWinsAndDifferingLengthsCannotBeRead) {
  // Equal values give that length, whether repeated or listed with commas; any two that differ
  // conflict, even across separate lines with other headers between them.
  const std::vector<FramingCase> cases = {
      {{}, std::nullopt},
      {{{"content-length", "5"}}, 5},
      {{{"content-length", "0"}}, 0},
      {{{"content-length", "5"}, {"content-length", "5"}}, 5},
      {{{"content-length", "5, 5"}}, 5},
      {{{"content-length", "5,5"}, {"content-length", "5"}}, 5},
      {{{"content-length", "5"}, {"content-length", "7"}}, std::nullopt, true},
      {{{"content-length", "5, 7"}}, std::nullopt, true},
      {{{"content-length", "7"}, {"x-other", "1"}, {"content-length", "5, 5"}}, std::nullopt, true},
      // The body is read as chunked: no length is announced, however many stand beside it.
      {{{"content-length", "3"}, {"transfer-encoding", "chunked"}}, std::nullopt},
      {{{"transfer-encoding", "chunked"}, {"content-length", "5"}, {"content-length", "9"}}, std::nullopt},
      // libcurl refuses a value that is no number with its own text.
      {{{"content-length", "abc"}}, std::nullopt},
      {{{"content-length", "-5"}}, std::nullopt},
  };
  // Conflict rows are checked for the error and then skipped; every other row must succeed with
  // the expected optional.
  for (const auto& c : cases) {
    std::string label;
    for (const auto& h : c.headers) label += h.name + ": " + h.value + "; ";
    const auto got = announced_body_length(c.headers);
    if (c.conflict) {
      ASSERT_FALSE(got) << label;
      EXPECT_EQ(got.error(), kConflictingLengths) << label;
      continue;
    }
    ASSERT_TRUE(got) << label << got.error();
    EXPECT_EQ(*got, c.length) << label;
  }
}

// Against libcurl's own reading of the same heads: the body it hands over is the body framed.
TEST(HttpClient, AChunkedBodyBesideALengthIsReadWholeAndDifferingLengthsAreABrokenAnswer) {
  {
    // Chunked framing beside a Content-Length of 3: the whole 11-byte chunked body must arrive,
    // not just its first 3 bytes.
    OneShotServer server(
        "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    auto c = client();
    // Starting at 99 shows that on_head really overwrote the value with nullopt.
    std::optional<std::uint64_t> announced = 99;
    std::string body;
    BodySink sink{.on_head = [&](const HttpHead& head) { announced = head.content_length; return true; },
                  .on_data = [&](std::span<const std::uint8_t> bytes) {
                    body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                    return true;
                  }};
    auto answer = c.stream({.url = server.url()}, sink);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(announced, std::nullopt);
    EXPECT_EQ(body, "hello world");
  }
  // Differing lengths, on two lines or in one comma list, must fail before either sink callback
  // runs; each callback sets heard.
  for (const std::string lengths : {"Content-Length: 5\r\nContent-Length: 7\r\n", "Content-Length: 5, 7\r\n"}) {
    OneShotServer server("HTTP/1.1 200 OK\r\n" + lengths + "\r\nhello12");
    auto c = client();
    bool heard = false;
    BodySink sink{.on_head = [&](const HttpHead&) { return heard = true; },
                  .on_data = [&](std::span<const std::uint8_t>) { return heard = true; }};
    auto answer = c.stream({.url = server.url()}, sink);
    ASSERT_FALSE(answer) << lengths;
    EXPECT_EQ(answer.error(), kConflictingLengths) << lengths;
    EXPECT_FALSE(heard) << "the receiver hears nothing of an answer that cannot be read";
  }
  // Equal duplicates are no conflict, and the 5-byte body is read as usual.
  for (const std::string lengths : {"Content-Length: 5\r\nContent-Length: 5\r\n", "Content-Length: 5, 5\r\n"}) {
    OneShotServer server("HTTP/1.1 200 OK\r\n" + lengths + "\r\nhello");
    auto c = client();
    auto answer = c.send({.url = server.url()}, 1024);
    ASSERT_TRUE(answer) << lengths << answer.error();
    EXPECT_EQ(answer->content_length, 5u);
    EXPECT_EQ(answer->body, "hello");
  }
}

TEST(HttpClient, GetToFdWritesA2xxBodyAndRefusesALargerOne) {
  // One temporary file serves all three blocks; it is truncated before the last, so that an empty
  // file shows nothing was written.
  FILE* file = std::tmpfile();
  {
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nbinary");
    auto c = client();
    // The last argument is the largest body accepted; 6 allows exactly this answer.
    auto answer = c.get_to_fd(server.url(), {}, fileno(file), 6);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->body_size, 6u);
    char buf[16] = {};
    EXPECT_EQ(::pread(fileno(file), buf, sizeof buf, 0), 6);
    EXPECT_EQ(std::string(buf), "binary");
  }
  {
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nbinary");
    auto c = client();
    // A 6-byte answer against a bound of 5 is refused with an error rather than cut as send cuts
    // it.
    auto answer = c.get_to_fd(server.url(), {}, fileno(file), 5);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "the download is larger than 5 bytes");
  }
  {
    OneShotServer server("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone");
    auto c = client();
    ::ftruncate(fileno(file), 0);
    // A non-2xx status is still a successful result, but its body is not written to the file.
    auto answer = c.get_to_fd(server.url(), {}, fileno(file), 100);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 404);
    EXPECT_EQ(::lseek(fileno(file), 0, SEEK_END), 0);
  }
  std::fclose(file);
}

TEST(HttpClient, TransportFailuresAreErrorsWithTheClientsText) {
  auto c = client();
  // Port 1 on loopback refuses the connection; the error text comes from the client and names the
  // host.
  auto refused = c.send({.url = "http://127.0.0.1:1/"}, 16);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("127.0.0.1"), std::string::npos) << refused.error();

  OneShotServer server("", 0, true);
  // 300 ms against a server that never answers makes the time limit fire.
  auto slow = client(std::chrono::milliseconds(300));
  auto timed_out = slow.send({.url = server.url()}, 16);
  ASSERT_FALSE(timed_out);
  EXPECT_NE(timed_out.error().find("timed out"), std::string::npos) << timed_out.error();
}

// A plain-HTTP server that keeps its connections: it answers each request with 200 and the
// request's number, and does with the request of each number what `steps` says (by default it
// answers and keeps the connection). Counts connections and keeps every request as received.
class KeptServer {
 public:
  enum class Step {
    answer,
    // Answers, then closes the connection, without having announced it.
    answer_and_close,
    // Reads the head and `kDropAfter` bytes of the body, then closes without an answer.
    drop,
    // Reads the whole request, then closes without an answer.
    drop_after_body,
  };
  // Against the 1 MiB POST below, Step::drop reads 1000 bytes of the body, so the body has partly
  // gone out when the connection closes.
  static constexpr size_t kDropAfter = 1000;

  // Each accepted connection is counted and served on its own thread. Requests are numbered across
  // all connections in the order their heads arrive, and steps is looked up by that number.
  explicit KeptServer(std::map<int, Step> steps = {}) : steps_(std::move(steps)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accepting_ = std::thread([this] {
      for (;;) {
        const int conn = ::accept(listener_, nullptr, nullptr);
        if (conn < 0) return;
        // The lock guards connections_ and serving_, which the destructor and connections() also
        // use.
        std::scoped_lock lock(mutex_);
        ++connections_;
        serving_.emplace_back([this, conn] { serve(conn); });
      }
    });
  }
  // Order matters: joining the accept loop first stops serving_ from growing, and then shutting
  // down each still-open connection wakes its blocked read so that every serving thread can be
  // joined.
  ~KeptServer() {
    ::shutdown(listener_, SHUT_RDWR);
    accepting_.join();
    {
      std::scoped_lock lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : serving_) t.join();
    ::close(listener_);
  }
  [[nodiscard]] std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  [[nodiscard]] std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] int connections() {
    std::scoped_lock lock(mutex_);
    return connections_;
  }
  [[nodiscard]] std::vector<std::string> requests() {
    std::scoped_lock lock(mutex_);
    return requests_;
  }
  // Until `n` connections have been closed by this side.
  void wait_closed(int n) {
    std::unique_lock lock(mutex_);
    // Sixty seconds bounds the wait; a failure here returns from this helper and is recorded
    // against the running test.
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(60), [&] { return closed_ >= n; }));
  }

 private:
  // Serves requests on one connection in turn until the peer closes or a step ends it; bytes past
  // the current request stay in `in` for the next one.
  void serve(int conn) {
    {
      std::scoped_lock lock(mutex_);
      open_.push_back(conn);
    }
    std::string in;
    char buf[65536];
    for (bool open = true; open;) {
      size_t head_end = 0;
      // Read until a whole head is buffered; end of stream or an error ends the connection.
      while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) {
          open = false;
          break;
        }
        in.append(buf, static_cast<size_t>(n));
      }
      if (!open) break;
      head_end += 4;
      size_t length = 0;
      // Only a Content-Length inside the head counts; 16 is the length of the "Content-Length: "
      // prefix, so the digits start right after it.
      if (const auto at = in.find("Content-Length: "); at != std::string::npos && at < head_end)
        length = std::strtoul(in.c_str() + at + 16, nullptr, 10);
      int number = 0;
      Step step = Step::answer;
      {
        std::scoped_lock lock(mutex_);
        // The number is taken under the lock, so concurrent connections get distinct, consecutive
        // numbers.
        number = static_cast<int>(requests_.size()) + 1;
        if (auto it = steps_.find(number); it != steps_.end()) step = it->second;
      }
      // For drop, a GET with no body needs only its head, while a 1 MiB body stops at min(1048576,
      // 1000) = 1000 bytes.
      const size_t wanted = head_end + (step == Step::drop ? std::min(length, kDropAfter) : length);
      while (in.size() < wanted) {
        const ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      {
        std::scoped_lock lock(mutex_);
        // The kept text is capped at wanted, so a request cut short is stored as far as it
        // arrived.
        requests_.push_back(in.substr(0, std::min(wanted, in.size())));
      }
      // Only this request's bytes are removed; anything after them belongs to the next request.
      in.erase(0, std::min(wanted, in.size()));
      if (step == Step::drop || step == Step::drop_after_body) break;
      const std::string body = std::to_string(number);
      // The body is the request's number, which the tests read to tell which request an answer
      // belongs to.
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      if (::write(conn, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) break;
      if (step == Step::answer_and_close) break;
    }
    // The descriptor leaves open_ and is closed under the lock, so the destructor never shuts down
    // a number that is already closed; closed_ and the notification feed wait_closed.
    std::scoped_lock lock(mutex_);
    std::erase(open_, conn);
    ::close(conn);
    ++closed_;
    changed_.notify_all();
  }

  std::map<int, Step> steps_;
  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  int connections_ = 0;
  int closed_ = 0;
  std::vector<int> open_;
  std::vector<std::string> requests_;
  std::vector<std::thread> serving_;
  std::thread accepting_;
};

// The span views the string's bytes, so the string must outlive the request that uses it.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Every client made on a thread uses the thread's connection, and no setting of one call (method,
// body, headers) reaches the next.
TEST(KeptConnections, CallsOnAThreadShareOneConnectionAndNothingElse) {
  // The POST is request 1 and the GETs are 2 to 4, which their bodies confirm.
  KeptServer server;
  const std::string body = "{\"a\":1}";
  auto post = client().send({.method = "POST",
                             .url = server.url("/post"),
                             .headers = {{"Content-Type", "application/json"}, {"X-Only-Here", "1"}},
                             .body = bytes_of(body)},
                            1024);
  ASSERT_TRUE(post) << post.error();
  for (int i = 2; i <= 4; ++i) {
    auto get = client().send({.url = server.url("/get")}, 1024);
    ASSERT_TRUE(get) << get.error();
    EXPECT_EQ(get->body, std::to_string(i));
  }
  EXPECT_EQ(server.connections(), 1);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_TRUE(requests[0].starts_with("POST /post HTTP/1.1\r\n")) << requests[0];
  EXPECT_TRUE(requests[0].ends_with("\r\n\r\n" + body)) << requests[0];
  // None of the POST's headers or body framing may carry over into the GETs that follow on the
  // same connection.
  for (const auto& get : std::span(requests).subspan(1)) {
    EXPECT_TRUE(get.starts_with("GET /get HTTP/1.1\r\n")) << get;
    EXPECT_TRUE(get.ends_with("\r\n\r\n")) << get;
    for (const std::string header : {"X-Only-Here", "Content-Type", "Content-Length"})
      EXPECT_EQ(get.find(header), std::string::npos) << header << " in " << get;
  }
}

TEST(KeptConnections, AnotherThreadOrACallInsideACallUsesAConnectionOfItsOwn) {
  KeptServer server;
  ASSERT_TRUE(client().send({.url = server.url()}, 1024));
  // A call made on another thread needs a second connection, even though the first one is idle.
  std::thread([&] { EXPECT_TRUE(client().send({.url = server.url()}, 1024)); }).join();
  EXPECT_EQ(server.connections(), 2);

  std::optional<std::string> inner;
  // The inner send runs from inside on_head while the outer transfer is still open, so it needs a
  // connection of its own.
  BodySink sink{.on_head =
                    [&](const HttpHead&) {
                      auto answer = client().send({.url = server.url("/inner")}, 1024);
                      inner = answer ? answer->body : answer.error();
                      return true;
                    },
                .on_data = [](std::span<const std::uint8_t>) { return true; }};
  auto outer = client().stream({.url = server.url("/outer")}, sink);
  ASSERT_TRUE(outer) << outer.error();
  // The outer request's head arrived first as request 3, so the inner request is number 4.
  EXPECT_EQ(inner, "4");
  EXPECT_EQ(server.connections(), 3);
  ASSERT_TRUE(client().send({.url = server.url()}, 1024));
  EXPECT_EQ(server.connections(), 3) << "the thread's own connection is still kept";
}

// The connection of the first call breaks before the second call's answer: closed between the
// calls, or right after reading the second request's head. A GET goes again on a new connection.
TEST(KeptConnections, AKeptConnectionThatBrokeIsReopenedForAGet) {
  struct Case {
    std::string label;
    std::map<int, KeptServer::Step> steps;
    size_t requests;  // that the server saw
  };
  // In the first case request 1 is answered and its connection then closed. In the second, request
  // 2's head is read and the connection dropped, so the retried GET is request 3.
  const std::vector<Case> cases = {
      {"closed between calls", {{1, KeptServer::Step::answer_and_close}}, 2},
      {"closed after the next head", {{2, KeptServer::Step::drop}}, 3},
  };
  for (const auto& c : cases) {
    KeptServer server(c.steps);
    auto first = client().send({.url = server.url("/one")}, 1024);
    ASSERT_TRUE(first) << c.label << ": " << first.error();
    // Waiting until the server has closed makes sure the second call meets a connection that is
    // already broken.
    if (c.steps.contains(1)) server.wait_closed(1);
    auto second = client().send({.url = server.url("/two")}, 1024);
    ASSERT_TRUE(second) << c.label << ": " << second.error();
    EXPECT_EQ(second->status, 200) << c.label;
    EXPECT_EQ(server.connections(), 2) << c.label;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), c.requests) << c.label;
    EXPECT_TRUE(requests.back().starts_with("GET /two HTTP/1.1\r\n")) << c.label;
  }
}

// A POST is sent again only when none of its body had gone out: after the server closed the
// connection between the calls, not when it broke off after part of the body.
TEST(KeptConnections, APostIsNotSentAgainOnceItsBodyWentOut) {
  // A 1 MiB body is far above kDropAfter, so Step::drop breaks off with most of it still unsent.
  const std::string body(1024 * 1024, 'p');
  {
    KeptServer server({{1, KeptServer::Step::answer_and_close}});
    ASSERT_TRUE(client().send({.url = server.url()}, 1024));
    server.wait_closed(1);
    auto post = client().send({.method = "POST", .url = server.url("/post"), .body = bytes_of(body)}, 1024);
    ASSERT_TRUE(post) << post.error();
    // Body 2 shows that the POST reached the server exactly once, as its second request, on a new
    // connection.
    EXPECT_EQ(post->body, "2");
    EXPECT_EQ(server.requests().size(), 2u);
  }
  // Broken off in the middle of the body, or closed once the whole request was read.
  for (const auto step : {KeptServer::Step::drop, KeptServer::Step::drop_after_body}) {
    KeptServer server({{2, step}});
    ASSERT_TRUE(client().send({.url = server.url()}, 1024));
    auto post = client().send({.method = "POST", .url = server.url("/post"), .body = bytes_of(body)}, 1024);
    // In both cases the POST fails: its body had gone out, so it is not repeated.
    ASSERT_FALSE(post) << "status " << post->status;
    // The connection's own error, as on a new connection.
    if (step == KeptServer::Step::drop_after_body) {
      EXPECT_EQ(post.error(), "Empty reply from server");
    } else {
      EXPECT_TRUE(post.error().starts_with("Send failure: ") || post.error().starts_with("Recv failure: ")) << post.error();
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u) << "the POST went out again";
    EXPECT_TRUE(requests[1].starts_with("POST /post HTTP/1.1\r\n"));
    // The next GET gets a fresh connection and is numbered 3.
    auto after = client().send({.url = server.url("/after")}, 1024);
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->body, "3");
  }
}

// Sets environment variables for one test and puts the old values back.
class EnvScope {
 public:
  // Saves each variable's current value, or its absence, before the test changes any of them.
  explicit EnvScope(std::vector<std::string> names) : names_(std::move(names)) {
    for (const auto& name : names_) saved_.push_back(process_env(name));
  }
  EnvScope(const EnvScope&) = delete;
  // A saved value is set back and an absent one is unset again.
  ~EnvScope() {
    for (size_t i = 0; i < names_.size(); ++i) {
      if (saved_[i]) {
        ::setenv(names_[i].c_str(), saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(names_[i].c_str());
      }
    }
  }

 private:
  std::vector<std::string> names_;
  std::vector<std::optional<std::string>> saved_;
};

// The proxy is read from the environment on every call: a kept connection to the last one is not
// used once the variable names another.
TEST(KeptConnections, AProxyChangedBetweenCallsIsUsedAtOnce) {
  // NO_PROXY and no_proxy are cleared so that the test host cannot be exempted from the proxy.
  const EnvScope scope({"ALL_PROXY", "NO_PROXY", "no_proxy"});
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  KeptServer first_proxy;
  KeptServer second_proxy;
  // The host is reachable only through the proxy, which sees it in the request line.
  const std::string url = "http://site.invalid/api";
  ::setenv("ALL_PROXY", first_proxy.address().c_str(), 1);
  ASSERT_TRUE(client().send({.url = url}, 1024));
  ASSERT_TRUE(client().send({.url = url}, 1024));
  ::setenv("ALL_PROXY", second_proxy.address().c_str(), 1);
  // After the switch the call goes to the second proxy, whose first request it is, hence body 1.
  auto moved = client().send({.url = url}, 1024);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->body, "1");
  EXPECT_EQ(first_proxy.requests().size(), 2u);
  EXPECT_EQ(first_proxy.connections(), 1);
  ASSERT_EQ(second_proxy.requests().size(), 1u);
  // Through a proxy the request line carries the full URL rather than just the path.
  EXPECT_TRUE(second_proxy.requests()[0].starts_with("GET http://site.invalid/api HTTP/1.1\r\n"));
}

}  // namespace
}  // namespace korrin_desktop::platform
