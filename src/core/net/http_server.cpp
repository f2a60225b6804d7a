#include "net/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <ctime>
#include <unordered_map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/ascii.hpp"
#include "wire/unique_fd.hpp"

namespace korrin_desktop::platform {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kBacklog = 128;
// A connection may sit idle this long before its first byte, and between kept-alive requests.
constexpr auto kIdleTimeout = 30s;
// Past the idle bound, a connection that has sent nothing for this long counts as idle and is
// closed for room; the loop looks this often while connections are over the bound.
constexpr auto kIdleGrace = 2s;
constexpr auto kTrimEvery = 500ms;
// Once its first byte is in, the whole head must arrive within this. A real client sends its
// head in one go; one that dribbles it holds a descriptor for no longer than this.
constexpr auto kHeadDeadline = 5s;
// A body, however large the caller's limit, must have arrived within this; so must the rest of a
// small unread body that is skipped to keep the connection.
constexpr auto kBodyDeadline = 20s;
constexpr auto kSendDeadline = 30s;
// A request's thread that has answered waits this long for the next request before it ends.
constexpr auto kThreadIdle = 10s;
// After an answer that closes a connection with unread input, so that the client reads the
// answer instead of a reset.
constexpr auto kLingerTime = 2s;
constexpr std::size_t kLingerBytes = 8 << 20;
// A body left unread below this size is skipped to keep the connection; a larger one closes it.
constexpr std::size_t kDrainBytes = 1 << 20;
constexpr std::size_t kMaxRequestLine = 8 << 10;
constexpr std::size_t kMaxHead = 64 << 10;
constexpr std::size_t kMaxHeaders = 100;
constexpr std::size_t kMaxChunkLine = 4 << 10;
constexpr std::size_t kReadChunk = 64 << 10;
// A head is read in steps this small, so that what is read past its end (the start of a body
// that may never be wanted) stays small.
constexpr std::size_t kHeadChunk = 4 << 10;
// Connections accepted per wake-up of the loop, so that a burst of them cannot starve the heads.
constexpr int kAcceptBurst = 64;
// What a connection over the bound gets when every held one has a request in flight: written
// from the loop without waiting.
constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

bool is_field_value(std::string_view text) {
  return std::ranges::all_of(text, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

// The comma-separated elements of a list header, trimmed, empty ones left out.
std::vector<std::string_view> list_elements(std::string_view value) {
  std::vector<std::string_view> out;
  while (true) {
    const auto comma = value.find(',');
    auto element = ascii_trim(value.substr(0, comma), kOptionalWhitespace);
    if (!element.empty()) out.push_back(element);
    if (comma == std::string_view::npos) return out;
    value.remove_prefix(comma + 1);
  }
}

// The Date header's value, made once a second for each connection thread: formatting it with the
// C library's locale-aware strftime cost more than the rest of a small answer's head.
const std::string& http_date() {
  thread_local std::time_t made_at = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now == made_at) return text;
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&now, &tm);
  char digits[32];
  const int n = std::snprintf(digits, sizeof digits, " %02d %s %04d %02d:%02d:%02d GMT", tm.tm_mday,
                              kMonths[tm.tm_mon].data(), tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  text.assign(kDays[tm.tm_wday]).append(",").append(digits, static_cast<std::size_t>(n));
  made_at = now;
  return text;
}

bool status_has_body(int status) { return status >= 200 && status != 204 && status != 304; }

enum class Framing { none, length, chunked };

// Starts a detached thread; false when the system has no thread to give.
template <class Fn>
bool start_thread(Fn&& fn) {
  try {
    std::thread(std::forward<Fn>(fn)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// The threads that run requests: one per request in flight, without limit, but a thread that has
// finished its request waits a while for the next one before it ends, since starting a thread in
// a process as large as the shell costs milliseconds (some ten times a small request's whole
// round trip) where waking a waiting one costs microseconds.
class RequestThreads {
 public:
  using Job = std::move_only_function<void()>;

  // Runs `job` on a waiting thread, or on a new one; false, with `job` dropped, when the system
  // has no thread to give.
  bool run(Job job) {
    {
      std::scoped_lock lock(mutex_);
      if (idle_ > jobs_.size()) {
        jobs_.push_back(std::move(job));
        ready_.notify_one();
        return true;
      }
    }
    return start_thread([this, first = std::move(job)]() mutable {
      first();
      first = nullptr;
      wait_for_more();
    });
  }

 private:
  void wait_for_more() {
    std::unique_lock lock(mutex_);
    while (true) {
      ++idle_;
      const bool got = ready_.wait_for(lock, kThreadIdle, [&] { return !jobs_.empty(); });
      --idle_;
      if (!got) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // the request and its handler go before the thread waits again
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;  // guarded by mutex_
  std::size_t idle_ = 0;  // guarded by mutex_: threads waiting for a job
};

// Shared by every server of the process, and never destroyed: its threads may outlive main.
RequestThreads& request_threads() {
  static auto* threads = new RequestThreads;
  return *threads;
}

}  // namespace


// How a request that was handed over ended, for the loop that takes the connection back.
enum class After { next_head, skip_body, linger };

struct HttpServer::Core {
  UniqueFd listen_fd{-1};
  // Any local user can connect, so a flood of connections must not take the descriptors or the
  // attention of the shell's owner (http_server.hpp).
  HttpConnectionLimits limits;
  UniqueFd stop_fd{-1};  // an eventfd, readable once the server was unblocked
  UniqueFd wake_fd{-1};  // an eventfd, readable when connections came back from their requests
  std::atomic<bool> stopping{false};
  std::atomic<bool> served{false};
  // 0 while serving; then 1 + HttpStop.
  std::atomic<int> stop_reason{0};
  // Connections whose request is in flight, out of the loop's hands.
  std::atomic<std::size_t> in_flight{0};

  std::mutex returns_mutex;
  std::vector<std::shared_ptr<HttpConnection>> returns;  // guarded by returns_mutex
  bool loop_ended = false;                                 // guarded by returns_mutex

  void stop_as(HttpStop why) {
    int none = 0;
    (void)stop_reason.compare_exchange_strong(none, 1 + static_cast<int>(why));
  }
  // Hands a connection back to the loop; false once the loop has ended.
  bool give_back(const std::shared_ptr<HttpConnection>& connection);
};

// One accepted connection: its socket, the bytes read past the current request's head, and the
// state of the request in flight. The loop owns it while it waits for a head, skips a body or
// lingers; the holder of its request while one is in flight; never both at once.
class HttpConnection {
 public:
  HttpConnection(std::shared_ptr<HttpServer::Core> core, UniqueFd fd) : core_(std::move(core)), fd_(std::move(fd)) {}

  [[nodiscard]] int fd() const { return fd_.get(); }

  // --- while a request is in flight, on its holder's thread
  std::expected<std::string, std::string> read_body(std::size_t limit);
  void respond(int status, const HttpHeaders& headers, std::string_view body, bool head_only);
  // The request was answered or dropped: the connection goes back to the loop.
  static void finish(std::shared_ptr<HttpConnection> self);

  // --- in the loop
  // The head of the next request, parsed: the request, or the status of the refusal.
  std::expected<std::unique_ptr<IncomingRequest>, int> parse_head(const std::string& head,
                                                                  const std::shared_ptr<HttpConnection>& self);
  // The bytes of an answer that closes the connection, for refusals sent without waiting.
  std::string refusal(int status);
  // Appends at most `most` bytes of what the socket has to `buffer_`; 0 at the end of the
  // stream, -1 on error, and 1 for a wake-up without data.
  ssize_t receive(std::size_t most = kReadChunk);
  // Discards up to `most` bytes from the socket; as `receive`.
  ssize_t discard(std::size_t most);
  // A blocking linger, for a connection that the loop can no longer take.
  void linger_close();

  std::string buffer_;

  // The loop's view.
  enum class Phase { idle, head, skip, linger };
  Phase phase = Phase::idle;
  Clock::time_point since{};    // when the present phase began
  Clock::time_point due{};      // when the present phase runs out
  std::size_t discarded = 0;     // while lingering
  After after = After::next_head;

  // The request in flight.
  Framing framing_ = Framing::none;
  std::uint64_t remaining_ = 0;  // body bytes not yet taken (Framing::length)
  bool body_done_ = true;
  bool expect_continue_ = false;
  bool close_after_ = false;

 private:
  enum class Wait { ready, timeout, error };
  Wait wait_readable(Clock::time_point deadline);
  bool send_all(std::string_view bytes, Clock::time_point deadline);
  std::string answer_bytes(int status, const HttpHeaders& headers, std::string_view body, bool head_only);
  std::expected<void, std::string> fill(std::size_t want, Clock::time_point deadline);
  std::expected<std::string, std::string> take_line(Clock::time_point deadline);

  std::shared_ptr<HttpServer::Core> core_;
  UniqueFd fd_;
};

std::string_view http_reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

bool valid_http_header(std::string_view name, std::string_view value) {
  return is_http_token(name) && is_field_value(value);
}


// --- the event loop -------------------------------------------------------------------------

namespace {

constexpr ssize_t kWouldBlock = -2;

// The listening socket and every connection that waits for a head, skips an unread body or
// lingers after its last answer, on one epoll set served by one thread. Only this thread touches
// `held_` and the connections in it.
class HttpLoop {
 public:
  using Connection = std::shared_ptr<HttpConnection>;
  using Phase = HttpConnection::Phase;

  HttpLoop(std::shared_ptr<HttpServer::Core> core, std::shared_ptr<const HttpHandler> handler, UniqueFd epoll)
      : core_(std::move(core)), handler_(std::move(handler)), epoll_(std::move(epoll)) {}

  void run();

 private:
  // False once the listening socket failed or the server stops.
  bool accept_all(Clock::time_point now);
  void admit(UniqueFd fd, Clock::time_point now);
  void take_returns(Clock::time_point now);
  void adopt(const Connection& c, Clock::time_point now);
  void on_readable(const Connection& c, Clock::time_point now);
  void on_head(const Connection& c, Clock::time_point now);
  void hand_over(const Connection& c, std::unique_ptr<IncomingRequest> request);
  void refuse(const Connection& c, int status, Clock::time_point now);
  void wait_head(const Connection& c, Clock::time_point now);
  void start_linger(const Connection& c, Clock::time_point now);
  void close(const Connection& c);
  // At the upper bound: closes the connection held longest without a complete head; false when
  // the loop holds none (every connection has a request in flight).
  bool make_room();
  void expire(Clock::time_point now);
  void trim_idle(Clock::time_point now);
  bool watch(const Connection& c);
  void set_deadline(const Connection& c, Clock::time_point at);
  void end();
  [[nodiscard]] std::size_t held_count() const { return held_.size() + core_->in_flight.load(); }

  std::shared_ptr<HttpServer::Core> core_;
  std::shared_ptr<const HttpHandler> handler_;
  UniqueFd epoll_;
  std::unordered_map<int, Connection> held_;
  Clock::time_point next_check_ = Clock::time_point::max();
};

void HttpLoop::run() {
  std::array<epoll_event, 128> events{};
  while (!core_->stopping) {
    int timeout = -1;
    if (next_check_ != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_check_ - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
    }
    const int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      core_->stop_as(HttpStop::failed);
      break;
    }
    const auto now = Clock::now();
    bool go_on = true;
    for (int i = 0; i < n && go_on; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == core_->stop_fd.get()) {
        go_on = false;
      } else if (fd == core_->wake_fd.get()) {
        take_returns(now);
      } else if (fd == core_->listen_fd.get()) {
        go_on = accept_all(now);
      } else if (const auto it = held_.find(fd); it != held_.end()) {
        const Connection c = it->second;  // held while it may be closed
        on_readable(c, now);
      }
    }
    if (!go_on) break;
    if (const auto later = Clock::now(); later >= next_check_) expire(later);
  }
  end();
}

void HttpLoop::end() {
  // The connections that wait for a head close here; requests in flight go on, and their
  // connections close when they end.
  held_.clear();
  std::vector<Connection> back;
  {
    std::scoped_lock lock(core_->returns_mutex);
    core_->loop_ended = true;
    back.swap(core_->returns);
  }
  back.clear();
  // The handler may hold what owns this server: letting go of it here breaks that cycle.
  handler_.reset();
}

bool HttpLoop::accept_all(Clock::time_point now) {
  for (int i = 0; i < kAcceptBurst; ++i) {
    UniqueFd fd(::accept4(core_->listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (fd.get() >= 0) {
      admit(std::move(fd), now);
      continue;
    }
    switch (errno) {
      case EAGAIN: return true;
      case EINTR: case ECONNABORTED: case EPROTO: case EPERM: continue;
      case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
        // Out of descriptors or memory for a moment: wait for some to come back rather than
        // give up the endpoint.
        std::this_thread::sleep_for(20ms);
        return true;
      default:
        if (!core_->stopping) core_->stop_as(HttpStop::failed);
        return false;
    }
  }
  return true;
}

void HttpLoop::admit(UniqueFd fd, Clock::time_point now) {
  if (held_count() >= core_->limits.most && !make_room()) {
    (void)!::send(fd.get(), kBusyAnswer.data(), kBusyAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return;
  }
  auto c = std::make_shared<HttpConnection>(core_, std::move(fd));
  if (!watch(c)) return;
  held_.emplace(c->fd(), c);
  if (held_count() > core_->limits.idle_from) next_check_ = std::min(next_check_, now + kTrimEvery);
  // Its own moment, not the loop's round: of a burst accepted at once, the first is the oldest.
  wait_head(c, Clock::now());
  // A client's request is often there as soon as its connection.
  on_head(c, now);
}

void HttpLoop::take_returns(Clock::time_point now) {
  std::uint64_t count = 0;
  (void)!::read(core_->wake_fd.get(), &count, sizeof count);
  std::vector<Connection> back;
  {
    std::scoped_lock lock(core_->returns_mutex);
    back.swap(core_->returns);
  }
  for (const auto& c : back) adopt(c, now);
}

void HttpLoop::adopt(const Connection& c, Clock::time_point now) {
  if (!watch(c)) return;
  held_.emplace(c->fd(), c);
  switch (c->after) {
    case After::linger: return start_linger(c, now);
    case After::skip_body:
      c->phase = Phase::skip;
      c->since = now;
      return set_deadline(c, now + kBodyDeadline);
    case After::next_head:
      wait_head(c, now);
      // A request sent right behind the last one may be in the buffer already.
      return on_head(c, now);
  }
}

void HttpLoop::on_readable(const Connection& c, Clock::time_point now) {
  switch (c->phase) {
    case Phase::idle:
    case Phase::head: return on_head(c, now);
    case Phase::skip: {
      const ssize_t n = c->discard(static_cast<std::size_t>(std::min<std::uint64_t>(c->remaining_, kReadChunk)));
      if (n == kWouldBlock) return;
      if (n <= 0) return close(c);
      c->remaining_ -= static_cast<std::uint64_t>(n);
      if (c->remaining_ > 0) return;
      c->body_done_ = true;
      wait_head(c, now);
      return;
    }
    case Phase::linger: {
      const ssize_t n = c->discard(kReadChunk);
      if (n == kWouldBlock) return;
      c->discarded += n > 0 ? static_cast<std::size_t>(n) : 0;
      if (n <= 0 || c->discarded >= kLingerBytes) close(c);
      return;
    }
  }
}

void HttpLoop::on_head(const Connection& c, Clock::time_point now) {
  std::string& buffer = c->buffer_;
  while (true) {
    // Blank lines before a request line are skipped, as HTTP asks of servers.
    const auto first = buffer.find_first_not_of("\r\n");
    if (first != 0) buffer.erase(0, std::min(first, buffer.size()));
    if (!buffer.empty() && c->phase == Phase::idle) {
      c->phase = Phase::head;
      set_deadline(c, std::min(c->due, now + kHeadDeadline));
    }
    std::size_t end = buffer.find("\r\n\r\n");
    std::size_t skip = 4;
    if (const auto lf = buffer.find("\n\n"); lf != std::string::npos && (end == std::string::npos || lf < end)) {
      end = lf;
      skip = 2;
    }
    if (end != std::string::npos && end + skip <= kMaxHead) {
      const std::string head = buffer.substr(0, end);
      buffer.erase(0, end + skip);
      auto request = c->parse_head(head, c);
      if (!request) return refuse(c, request.error(), now);
      return hand_over(c, std::move(*request));
    }
    const auto line_end = buffer.find('\n');
    if ((line_end == std::string::npos ? buffer.size() : line_end) > kMaxRequestLine) return refuse(c, 414, now);
    if (buffer.size() > kMaxHead) return refuse(c, 431, now);
    const ssize_t n = c->receive(kHeadChunk);
    if (n == kWouldBlock) return;
    if (n <= 0) return close(c);
  }
}

void HttpLoop::hand_over(const Connection& c, std::unique_ptr<IncomingRequest> request) {
  (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c->fd(), nullptr);
  held_.erase(c->fd());
  ++core_->in_flight;
  // Without a thread the request is dropped on the way, which answers it 500.
  (void)request_threads().run([handler = handler_, r = std::move(request)]() mutable { (*handler)(std::move(r)); });
}

void HttpLoop::refuse(const Connection& c, int status, Clock::time_point now) {
  // A small answer on a connection that has not been answered before: it fits the socket's
  // buffer, so it goes without waiting.
  const std::string answer = c->refusal(status);
  (void)!::send(c->fd(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  start_linger(c, now);
}

void HttpLoop::wait_head(const Connection& c, Clock::time_point now) {
  c->phase = Phase::idle;
  c->since = now;
  set_deadline(c, now + kIdleTimeout);
}

void HttpLoop::start_linger(const Connection& c, Clock::time_point now) {
  ::shutdown(c->fd(), SHUT_WR);
  std::string().swap(c->buffer_);
  c->phase = Phase::linger;
  c->since = now;
  c->discarded = 0;
  set_deadline(c, now + kLingerTime);
}

void HttpLoop::close(const Connection& c) {
  (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c->fd(), nullptr);
  // The descriptor closes with the last reference to the connection.
  held_.erase(c->fd());
}

bool HttpLoop::make_room() {
  const auto oldest = std::ranges::min_element(held_, {}, [](const auto& entry) { return entry.second->since; });
  if (oldest == held_.end()) return false;
  const Connection c = oldest->second;
  close(c);
  return true;
}

void HttpLoop::expire(Clock::time_point now) {
  next_check_ = Clock::time_point::max();
  std::vector<Connection> expired;
  for (const auto& [fd, c] : held_) {
    if (c->due <= now) expired.push_back(c);
    else next_check_ = std::min(next_check_, c->due);
  }
  for (const auto& c : expired) {
    if (c->phase == Phase::head) refuse(c, 408, now);
    else close(c);
  }
  trim_idle(now);
}

void HttpLoop::trim_idle(Clock::time_point now) {
  const std::size_t keep = core_->limits.idle_from;
  if (held_count() <= keep) return;
  // A client that has just connected may not have sent its request yet; only one that stayed
  // silent for kIdleGrace counts as idle here.
  std::vector<Connection> idle;
  for (const auto& [fd, c] : held_)
    if (c->phase == Phase::idle && c->since <= now - kIdleGrace) idle.push_back(c);
  std::ranges::sort(idle, {}, [](const Connection& c) { return c->since; });
  for (const auto& c : idle) {
    if (held_count() <= keep) break;
    // Bytes that the loop has not read yet are a request on its way.
    int pending = 0;
    if (::ioctl(c->fd(), FIONREAD, &pending) != 0 || pending > 0) continue;
    close(c);
  }
  if (held_count() > keep) next_check_ = std::min(next_check_, now + kTrimEvery);
}

bool HttpLoop::watch(const Connection& c) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = c->fd();
  return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, c->fd(), &event) == 0;
}

void HttpLoop::set_deadline(const Connection& c, Clock::time_point at) {
  c->due = at;
  next_check_ = std::min(next_check_, at);
}

}  // namespace

// --- the server -----------------------------------------------------------------------------

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::bind_loopback(std::uint16_t port,
                                                                                 HttpConnectionLimits limits) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return std::unexpected(std::string("SO_REUSEADDR: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(std::string("bind: ") + std::strerror(errno));
  if (::listen(fd.get(), kBacklog) != 0) return std::unexpected(std::string("listen: ") + std::strerror(errno));
  return on_socket(std::move(fd), limits);
}

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::on_socket(UniqueFd listening,
                                                                             HttpConnectionLimits limits) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(listening.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return std::unexpected(std::string("getsockname: ") + std::strerror(errno));
  // The loop accepts until the socket has no more; it must never block there.
  const int flags = ::fcntl(listening.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listening.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return std::unexpected(std::string("O_NONBLOCK: ") + std::strerror(errno));
  auto core = std::make_shared<Core>();
  core->limits = limits;
  core->listen_fd = std::move(listening);
  core->stop_fd = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  core->wake_fd = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (core->stop_fd.get() < 0 || core->wake_fd.get() < 0)
    return std::unexpected(std::string("eventfd: ") + std::strerror(errno));
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(core), ntohs(addr.sin_port)));
}

HttpServer::~HttpServer() { unblock(); }

bool HttpServer::serve(HttpHandler handler) {
  if (core_->served.exchange(true)) return false;
  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (epoll.get() < 0) return false;
  for (const int fd : {core_->stop_fd.get(), core_->wake_fd.get(), core_->listen_fd.get()}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &event) != 0) return false;
  }
  auto loop = std::make_shared<HttpLoop>(core_, std::make_shared<const HttpHandler>(std::move(handler)),
                                         std::move(epoll));
  return start_thread([loop] { loop->run(); });
}

std::optional<HttpStop> HttpServer::stopped() const {
  const int reason = core_->stop_reason.load();
  if (reason == 0) return std::nullopt;
  return static_cast<HttpStop>(reason - 1);
}

void HttpServer::unblock() {
  if (core_->stopping.exchange(true)) return;
  core_->stop_as(HttpStop::unblocked);
  const std::uint64_t one = 1;
  (void)!::write(core_->stop_fd.get(), &one, sizeof one);
  // No longer listening, new connections are refused at once; the port stays bound until the
  // last connection lets go of the core.
  ::shutdown(core_->listen_fd.get(), SHUT_RDWR);
}

bool HttpServer::Core::give_back(const std::shared_ptr<HttpConnection>& connection) {
  {
    std::scoped_lock lock(returns_mutex);
    if (loop_ended) return false;
    returns.push_back(connection);
  }
  const std::uint64_t one = 1;
  (void)!::write(wake_fd.get(), &one, sizeof one);
  return true;
}

// --- a connection ---------------------------------------------------------------------------

HttpConnection::Wait HttpConnection::wait_readable(Clock::time_point deadline) {
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Wait::timeout;
    pollfd fds{fd_.get(), POLLIN, 0};
    const int n = ::poll(&fds, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::error;
    }
    if (n > 0) return Wait::ready;
  }
}

ssize_t HttpConnection::receive(std::size_t most) {
  char chunk[kReadChunk];
  while (true) {
    const ssize_t n = ::recv(fd_.get(), chunk, std::min(most, sizeof chunk), MSG_DONTWAIT);
    if (n > 0) buffer_.append(chunk, static_cast<std::size_t>(n));
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
    return -1;
  }
}

ssize_t HttpConnection::discard(std::size_t most) {
  char sink[kReadChunk];
  while (true) {
    const ssize_t n = ::recv(fd_.get(), sink, std::min(most, sizeof sink), MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
    return -1;
  }
}

bool HttpConnection::send_all(std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fd{fd_.get(), POLLOUT, 0};
    if (::poll(&fd, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
  }
  return true;
}

void HttpConnection::linger_close() {
  ::shutdown(fd_.get(), SHUT_WR);
  const auto deadline = Clock::now() + kLingerTime;
  std::size_t discarded_bytes = 0;
  while (discarded_bytes < kLingerBytes && wait_readable(deadline) == Wait::ready) {
    const ssize_t n = discard(kReadChunk);
    if (n == kWouldBlock) continue;
    if (n <= 0) break;
    discarded_bytes += static_cast<std::size_t>(n);
  }
}

void HttpConnection::finish(std::shared_ptr<HttpConnection> self) {
  HttpConnection& c = *self;
  if (c.core_->stopping) c.close_after_ = true;
  if (!c.close_after_ && !c.body_done_) {
    // What is left is a small body of known length (`respond` closes on any other): what came
    // with the head is dropped here, the rest skipped by the loop.
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(c.remaining_, c.buffer_.size()));
    c.buffer_.erase(0, take);
    c.remaining_ -= take;
    c.body_done_ = c.remaining_ == 0;
  }
  c.after = c.close_after_ ? After::linger : (c.body_done_ ? After::next_head : After::skip_body);
  // A large body leaves its room behind in the buffer: a kept-alive connection must not hold it.
  if (c.buffer_.capacity() > 2 * kReadChunk) c.buffer_.shrink_to_fit();
  const auto core = c.core_;
  --core->in_flight;
  if (core->give_back(self)) return;
  // The loop has ended (the server stopped): a connection that must close lingers here.
  if (c.after == After::linger) c.linger_close();
}

std::expected<std::unique_ptr<IncomingRequest>, int> HttpConnection::parse_head(
    const std::string& head_text, const std::shared_ptr<HttpConnection>& self) {
  std::string_view head(head_text);
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const auto nl = head.find('\n');
    auto line = head.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    head.remove_prefix(nl + 1);
  }
  if (lines.empty()) return std::unexpected(400);
  if (lines[0].size() > kMaxRequestLine) return std::unexpected(414);

  // The request line: METHOD SP TARGET SP VERSION, single blanks.
  const std::string_view request_line = lines[0];
  const auto sp1 = request_line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || request_line.find(' ', sp2 + 1) != std::string_view::npos)
    return std::unexpected(400);
  const auto method = request_line.substr(0, sp1);
  const auto target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  const auto version = request_line.substr(sp2 + 1);
  if (!is_http_token(method) || target.empty()) return std::unexpected(400);
  if (!std::ranges::all_of(target, [](char c) { return c > 0x20 && c < 0x7f; })) return std::unexpected(400);
  bool http10 = false;
  if (version == "HTTP/1.0") {
    http10 = true;
  } else if (version != "HTTP/1.1") {
    const bool looks_like_http = version.size() == 8 && version.starts_with("HTTP/") &&
                                 is_ascii_digit(version[5]) && version[6] == '.' && is_ascii_digit(version[7]);
    return std::unexpected(looks_like_http ? 505 : 400);
  }

  HttpHeaders headers;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto line = lines[i];
    // A folded line (obsolete line folding) and a field without a colon are refused.
    if (line.empty() || line.front() == ' ' || line.front() == '\t') return std::unexpected(400);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::unexpected(400);
    const auto name = line.substr(0, colon);
    const auto value = ascii_trim(line.substr(colon + 1), kOptionalWhitespace);
    if (!is_http_token(name) || !is_field_value(value)) return std::unexpected(400);
    if (headers.size() == kMaxHeaders) return std::unexpected(431);
    headers.push_back({std::string(name), std::string(value)});
  }

  // Two Host fields leave open which one names the server (RFC 9112, 3.2), whatever their order.
  if (std::ranges::count_if(headers, [](const HttpHeader& h) { return ascii_equal_ignoring_case(h.name, "Host"); }) > 1)
    return std::unexpected(400);

  std::optional<std::uint64_t> length;
  bool chunked = false;
  bool has_transfer_encoding = false;
  close_after_ = http10;
  expect_continue_ = false;
  for (const auto& [name, value] : headers) {
    if (ascii_equal_ignoring_case(name, "Content-Length")) {
      for (auto element : list_elements(value)) {
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(element.data(), element.data() + element.size(), n);
        if (ec != std::errc() || end != element.data() + element.size() || element.front() == '+')
          return std::unexpected(400);
        if (length && *length != n) return std::unexpected(400);
        length = n;
      }
      if (!length) return std::unexpected(400);
    } else if (ascii_equal_ignoring_case(name, "Transfer-Encoding")) {
      has_transfer_encoding = true;
      for (auto element : list_elements(value)) {
        if (!ascii_equal_ignoring_case(element, "chunked") || chunked) return std::unexpected(501);
        chunked = true;
      }
    } else if (ascii_equal_ignoring_case(name, "Connection")) {
      for (auto element : list_elements(value)) {
        if (ascii_equal_ignoring_case(element, "close")) close_after_ = true;
        if (ascii_equal_ignoring_case(element, "keep-alive") && http10) close_after_ = false;
      }
    } else if (ascii_equal_ignoring_case(name, "Expect")) {
      if (!ascii_equal_ignoring_case(value, "100-continue")) return std::unexpected(417);
      expect_continue_ = !http10;
    }
  }
  // A length beside a transfer coding is how requests get smuggled past proxies: refused.
  if (has_transfer_encoding && (length || http10 || !chunked)) return std::unexpected(400);

  framing_ = chunked ? Framing::chunked : (length && *length > 0 ? Framing::length : Framing::none);
  remaining_ = length.value_or(0);
  body_done_ = framing_ == Framing::none;
  const std::optional<std::uint64_t> declared = chunked ? std::nullopt : std::optional(length.value_or(0));
  return std::make_unique<IncomingRequest>(self, std::string(method), std::string(target), std::move(headers), declared);
}

std::expected<void, std::string> HttpConnection::fill(std::size_t want, Clock::time_point deadline) {
  while (buffer_.size() < want) {
    switch (wait_readable(deadline)) {
      case Wait::ready: break;
      case Wait::timeout: return std::unexpected(std::string("the client stopped sending the body"));
      default: return std::unexpected(std::string("the connection failed"));
    }
    const ssize_t n = receive();
    if (n == kWouldBlock) continue;
    if (n == 0) return std::unexpected(std::string("the connection closed before the body ended"));
    if (n < 0) return std::unexpected(std::string("the connection failed"));
  }
  return {};
}

std::expected<std::string, std::string> HttpConnection::take_line(Clock::time_point deadline) {
  while (true) {
    const auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (buffer_.size() > kMaxChunkLine) return std::unexpected(std::string("a chunk line is too long"));
    if (auto filled = fill(buffer_.size() + 1, deadline); !filled) return std::unexpected(filled.error());
  }
}

std::expected<std::string, std::string> HttpConnection::read_body(std::size_t limit) {
  if (body_done_) return std::string();
  const auto deadline = Clock::now() + kBodyDeadline;
  if (expect_continue_) {
    expect_continue_ = false;
    if (!send_all("HTTP/1.1 100 Continue\r\n\r\n", Clock::now() + kSendDeadline))
      return close_after_ = true, std::unexpected(std::string("the connection failed"));
  }
  std::string body;
  auto failed = [&](std::string why) {
    close_after_ = true;
    return std::unexpected(std::move(why));
  };
  if (framing_ == Framing::length) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, limit));
    if (auto filled = fill(take, deadline); !filled) return failed(filled.error());
    body = buffer_.substr(0, take);
    buffer_.erase(0, take);
    remaining_ -= take;
    if (remaining_ == 0) body_done_ = true;
    else close_after_ = true;  // the rest is never read: the connection cannot carry another request
    return body;
  }
  // Chunked: size line (extensions ignored), data, CRLF; a zero size, trailer fields, a blank line.
  while (true) {
    auto line = take_line(deadline);
    if (!line) return failed(line.error());
    std::string_view size_text(*line);
    size_text = ascii_trim(size_text.substr(0, size_text.find(';')), kOptionalWhitespace);
    std::uint64_t size = 0;
    const auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
    if (size_text.empty() || ec != std::errc() || end != size_text.data() + size_text.size())
      return failed("bad chunked framing");
    if (size == 0) break;
    const std::size_t room = limit - body.size();
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size, room));
    if (auto filled = fill(take, deadline); !filled) return failed(filled.error());
    body.append(buffer_, 0, take);
    buffer_.erase(0, take);
    if (take < size) {
      close_after_ = true;  // over the limit: the rest stays unread
      return body;
    }
    if (auto filled = fill(1, deadline); !filled) return failed(filled.error());
    auto crlf = take_line(deadline);
    if (!crlf || !crlf->empty()) return failed("bad chunked framing");
  }
  std::size_t trailer_bytes = 0;
  while (true) {
    auto line = take_line(deadline);
    if (!line) return failed(line.error());
    if (line->empty()) break;
    trailer_bytes += line->size();
    if (trailer_bytes > kMaxHead) return failed("the trailer is too large");
  }
  body_done_ = true;
  return body;
}

void HttpConnection::respond(int status, const HttpHeaders& headers, std::string_view body, bool head_only) {
  for (const auto& [name, value] : headers)
    if (ascii_equal_ignoring_case(name, "Connection") &&
        ascii_equal_ignoring_case(ascii_trim(value, kOptionalWhitespace), "close"))
      close_after_ = true;
  // An unread body that is too large to skip ends the connection; say so to the client.
  if (!body_done_ && (framing_ != Framing::length || remaining_ > kDrainBytes || expect_continue_))
    close_after_ = true;
  if (core_->stopping) close_after_ = true;
  if (!send_all(answer_bytes(status, headers, body, head_only), Clock::now() + kSendDeadline)) close_after_ = true;
}

std::string HttpConnection::refusal(int status) {
  close_after_ = true;
  return answer_bytes(status, {}, "", false);
}

std::string HttpConnection::answer_bytes(int status, const HttpHeaders& headers, std::string_view body,
                                         bool head_only) {
  std::string out;
  out.reserve(256 + body.size());
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += http_reason(status);
  out += "\r\n";
  bool said_close = false;
  for (const auto& [name, value] : headers) {
    if (!valid_http_header(name, value)) continue;
    if (ascii_equal_ignoring_case(name, "Content-Length") || ascii_equal_ignoring_case(name, "Transfer-Encoding") || ascii_equal_ignoring_case(name, "Date") ||
        ascii_equal_ignoring_case(name, "Server"))
      continue;  // the server's own
    if (ascii_equal_ignoring_case(name, "Connection"))
      said_close = said_close || ascii_equal_ignoring_case(ascii_trim(value, kOptionalWhitespace), "close");
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "Date: ";
  out += http_date();
  out += "\r\nServer: korrin-desktop\r\n";
  const bool with_body = status_has_body(status);
  if (with_body) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (close_after_ && !said_close) out += "Connection: close\r\n";
  out += "\r\n";
  if (with_body && !head_only) out += body;
  return out;
}


// --- a request ------------------------------------------------------------------------------

IncomingRequest::IncomingRequest(std::shared_ptr<HttpConnection> connection, std::string method, std::string target,
                                 HttpHeaders headers, std::optional<std::uint64_t> content_length)
    : connection_(std::move(connection)),
      method_(std::move(method)),
      target_(std::move(target)),
      headers_(std::move(headers)),
      content_length_(content_length) {}

IncomingRequest::~IncomingRequest() {
  if (!answered_) respond(500, {{"Connection", "close"}}, "");
  HttpConnection::finish(std::move(connection_));
}

std::expected<std::string, std::string> IncomingRequest::read_body(std::size_t limit) {
  if (body_read_) return std::unexpected(std::string("the body was read already"));
  body_read_ = true;
  return connection_->read_body(limit);
}

void IncomingRequest::respond(int status, const HttpHeaders& headers, std::string_view body) {
  if (answered_) return;
  answered_ = true;
  connection_->respond(status, headers, body, method_ == "HEAD");
}

}  // namespace korrin_desktop::platform
