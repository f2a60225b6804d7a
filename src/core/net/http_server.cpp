#include "net/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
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
// closed for room; the listening thread looks this often while connections are over the bound.
constexpr auto kIdleGrace = 2s;
constexpr auto kTrimEvery = 500ms;
// Once its first byte is in, the whole head must arrive within this: a client that sends one
// byte a second is cut off long before it could hold a thread for good.
constexpr auto kHeadDeadline = 10s;
// A body, however large the caller's limit, must have arrived within this.
constexpr auto kBodyDeadline = 20s;
constexpr auto kSendDeadline = 30s;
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
// What a connection over the bound gets when every held one has a request in flight: written
// from the listening thread without waiting, so no thread is spent on it.
constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

bool is_tchar(unsigned char c) {
  if (c < 0x80 && std::isalnum(c)) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

bool is_field_value(std::string_view text) {
  return std::ranges::all_of(text, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The comma-separated elements of a list header, trimmed, empty ones left out.
std::vector<std::string_view> list_elements(std::string_view value) {
  std::vector<std::string_view> out;
  while (true) {
    const auto comma = value.find(',');
    auto element = trim(value.substr(0, comma));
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

}  // namespace

struct HttpServer::Core {
  UniqueFd listen_fd{-1};
  // Any local user can connect, so a flood of idle connections must not take the threads of the
  // shell's owner (http_server.hpp).
  HttpConnectionLimits limits;
  // Every connection with a thread; expired ones are pruned at each accept.
  std::mutex connections_mutex;
  std::vector<std::weak_ptr<HttpConnection>> connections;  // guarded by connections_mutex
  UniqueFd stop_fd{-1};  // an eventfd, readable once the server was unblocked
  std::atomic<bool> stopping{false};

  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::unique_ptr<IncomingRequest>> queue;  // guarded by mutex
  HttpHandler handler;                             // guarded by mutex; set while `serve` runs
  bool failed = false;                             // guarded by mutex

  void listen_loop(const std::shared_ptr<Core>& self);
  // Closes idle connections, oldest first, until at most `keep` are held or none idle (since
  // before `idle_before`, when given) is left; answers how many are held.
  std::size_t trim(std::size_t keep, std::optional<Clock::rep> idle_before);
  // Room for one more connection below limits.most, closing an idle one when needed; false when
  // none is idle.
  bool make_room();
  // Brings the idle connections that stayed silent for a while down to limits.idle_from; true
  // while more than that are held (and the listening thread should look again soon).
  bool trim_idle();
  // Queues a request; false once the server takes no more.
  bool push(std::unique_ptr<IncomingRequest> request);
  void fail();
  // Drops queued requests outside the lock: each one answers and closes its connection, which
  // lets go of this core.
  void drain_queue();
};

// One accepted connection: its socket, the bytes read past the current request's head, and the
// state of the request in flight. Its thread reads heads; the request's holder reads the body and
// answers; the two never touch the socket at the same time.
class HttpConnection {
 public:
  HttpConnection(std::shared_ptr<HttpServer::Core> core, UniqueFd fd) : core_(std::move(core)), fd_(std::move(fd)) {}

  void run(const std::shared_ptr<HttpConnection>& self);

  std::expected<std::string, std::string> read_body(std::size_t limit);
  void respond(int status, const HttpHeaders& headers, std::string_view body, bool head_only);
  // The request was answered or dropped: the connection thread may go on.
  void finish();

  // Closes the connection when it is idle (waiting for a request head of which nothing has come,
  // no request in flight; since before `idle_before`, when given); false when it is not. Any
  // thread.
  bool evict(std::optional<Clock::rep> idle_before);
  // Whether it holds a thread slot, and since when it is idle (Clock::rep), none when it is not.
  [[nodiscard]] bool evicted() const { return state_ == State::evicted; }
  [[nodiscard]] std::optional<Clock::rep> idle_since() const;

 private:
  enum class Wait { ready, timeout, stopped, error };
  enum class HeadResult { request, closed, refused };

  Wait wait_readable(Clock::time_point deadline, bool watch_stop);
  // Appends what the socket has to `buffer_`; 0 at the end of the stream, -1 on error.
  ssize_t receive();
  // `receive` for a head of which nothing has come yet: 0 once the connection was closed for
  // room, and a head that begins here marks the connection as sending.
  ssize_t receive_first();
  // Whether a request has begun or is in flight (claim_mutex_ held): the bytes that this
  // connection's thread has not read yet count too.
  [[nodiscard]] bool claimed() const;
  bool send_all(std::string_view bytes, Clock::time_point deadline);

  HeadResult read_head(std::string& head);
  void refuse(int status);
  bool parse_and_queue(const std::string& head, const std::shared_ptr<HttpConnection>& self);
  bool wait_finished();
  bool drain_body();
  void linger_close();

  std::expected<void, std::string> fill(std::size_t want, Clock::time_point deadline);
  std::expected<std::string, std::string> take_line(Clock::time_point deadline);

  std::shared_ptr<HttpServer::Core> core_;
  UniqueFd fd_;
  std::string buffer_;

  // head: reading the next request's head, and free to be closed for room; busy: a request is in
  // flight; evicted: closed for room, its thread on the way out.
  enum class State { head, busy, evicted };
  std::atomic<State> state_{State::head};
  std::atomic<bool> head_begun_{false};  // some of the next head has been read
  std::atomic<Clock::rep> waiting_since_{Clock::now().time_since_epoch().count()};
  // Taken by the connection's thread while it reads the first bytes of a head and marks it
  // begun, and by whoever closes the connection for room while it decides: between taking
  // bytes off the socket and marking the head begun, a sending connection would look idle.
  std::mutex claim_mutex_;

  // The request in flight.
  Framing framing_ = Framing::none;
  std::uint64_t remaining_ = 0;  // body bytes not yet taken (Framing::length)
  bool body_done_ = true;
  bool expect_continue_ = false;
  bool close_after_ = false;

  std::mutex mutex_;
  std::condition_variable finished_cv_;
  bool finished_ = false;  // guarded by mutex_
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
  return is_token(name) && is_field_value(value);
}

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
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return std::unexpected(std::string("getsockname: ") + std::strerror(errno));

  auto core = std::make_shared<Core>();
  core->limits = limits;
  core->listen_fd = std::move(fd);
  core->stop_fd = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (core->stop_fd.get() < 0) return std::unexpected(std::string("eventfd: ") + std::strerror(errno));
  if (!start_thread([core] { core->listen_loop(core); })) return std::unexpected(std::string("no thread to listen"));
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(core), ntohs(addr.sin_port)));
}

HttpServer::~HttpServer() { unblock(); }

HttpStop HttpServer::serve(HttpHandler handler) {
  std::deque<std::unique_ptr<IncomingRequest>> waiting;
  {
    std::scoped_lock lock(core_->mutex);
    core_->handler = handler;
    waiting.swap(core_->queue);
  }
  for (auto& request : waiting) handler(std::move(request));
  waiting.clear();
  std::unique_lock lock(core_->mutex);
  core_->ready.wait(lock, [&] { return core_->stopping || core_->failed; });
  const auto why = core_->stopping ? HttpStop::unblocked : HttpStop::failed;
  // The handler may hold what owns this server: letting go of it here breaks that cycle.
  auto dropped = std::move(core_->handler);
  core_->handler = nullptr;
  lock.unlock();
  core_->drain_queue();
  return why;
}

void HttpServer::unblock() {
  if (core_->stopping.exchange(true)) return;
  const std::uint64_t one = 1;
  (void)!::write(core_->stop_fd.get(), &one, sizeof one);
  // No longer listening, new connections are refused at once; the port stays bound until the
  // last connection lets go of the core.
  ::shutdown(core_->listen_fd.get(), SHUT_RDWR);
  { std::scoped_lock lock(core_->mutex); }
  core_->ready.notify_all();
  core_->drain_queue();
}

void HttpServer::Core::drain_queue() {
  std::deque<std::unique_ptr<IncomingRequest>> dropped;
  {
    std::scoped_lock lock(mutex);
    dropped.swap(queue);
  }
}

bool HttpServer::Core::push(std::unique_ptr<IncomingRequest> request) {
  HttpHandler run;
  {
    std::scoped_lock lock(mutex);
    if (stopping || failed) return false;
    if (!handler) queue.push_back(std::move(request));
    else run = handler;  // a copy: the handler may be cleared while this request runs
  }
  if (!run) {
    ready.notify_one();
    return true;
  }
  run(std::move(request));
  return true;
}

void HttpServer::Core::fail() {
  {
    std::scoped_lock lock(mutex);
    failed = true;
  }
  ready.notify_all();
}

void HttpServer::Core::listen_loop(const std::shared_ptr<Core>& self) {
  bool crowded = false;
  while (!stopping) {
    pollfd fds[2] = {{listen_fd.get(), POLLIN, 0}, {stop_fd.get(), POLLIN, 0}};
    const int n = ::poll(fds, 2, crowded ? static_cast<int>(kTrimEvery.count()) : -1);
    crowded = trim_idle();
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    if (stopping || fds[1].revents != 0) return;
    if (fds[0].revents & (POLLERR | POLLNVAL)) return fail();
    if (!(fds[0].revents & POLLIN)) continue;
    UniqueFd fd(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (fd.get() < 0) {
      switch (errno) {
        case EINTR: case EAGAIN: case ECONNABORTED: case EPROTO: case EPERM:
          continue;
        case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
          // Out of descriptors or memory for a moment: wait for some to come back rather than
          // give up the endpoint.
          std::this_thread::sleep_for(20ms);
          continue;
        default:
          if (stopping) return;
          return fail();
      }
    }
    if (!make_room()) {
      (void)!::send(fd.get(), kBusyAnswer.data(), kBusyAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      continue;
    }
    auto connection = std::make_shared<HttpConnection>(self, std::move(fd));
    {
      std::scoped_lock lock(connections_mutex);
      connections.push_back(connection);
    }
    // Without a thread the connection is closed unanswered; the server goes on.
    (void)start_thread([connection] { connection->run(connection); });
  }
}

std::size_t HttpServer::Core::trim(std::size_t keep, std::optional<Clock::rep> idle_before) {
  std::vector<std::shared_ptr<HttpConnection>> held;
  {
    std::scoped_lock lock(connections_mutex);
    std::erase_if(connections, [](const auto& c) { return c.expired(); });
    for (const auto& weak : connections)
      if (auto c = weak.lock(); c && !c->evicted()) held.push_back(std::move(c));
  }
  std::size_t count = held.size();
  if (count <= keep) return count;
  std::vector<std::pair<Clock::rep, HttpConnection*>> idle;
  for (const auto& c : held)
    if (const auto since = c->idle_since(); since && (!idle_before || *since < *idle_before))
      idle.emplace_back(*since, c.get());
  std::ranges::sort(idle, {}, &std::pair<Clock::rep, HttpConnection*>::first);
  for (const auto& [since, c] : idle) {
    if (count <= keep) break;
    // One that has begun a request meanwhile stays, and still counts as held.
    if (c->evict(idle_before)) --count;
  }
  return count;
}

bool HttpServer::Core::make_room() {
  // At the upper bound any idle connection may go, however young.
  return trim(limits.most - 1, std::nullopt) < limits.most;
}

bool HttpServer::Core::trim_idle() {
  // A client that has just connected may not have sent its request yet; only one that stayed
  // silent for kIdleGrace counts as idle here.
  const auto before = (Clock::now() - kIdleGrace).time_since_epoch().count();
  return trim(limits.idle_from, before) > limits.idle_from;
}

// --- a connection ---------------------------------------------------------------------------

HttpConnection::Wait HttpConnection::wait_readable(Clock::time_point deadline, bool watch_stop) {
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Wait::timeout;
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {core_->stop_fd.get(), POLLIN, 0}};
    const int n = ::poll(fds, watch_stop ? 2 : 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::error;
    }
    if (n == 0) continue;  // the deadline is checked at the top
    if (fds[0].revents != 0) return Wait::ready;
    if (watch_stop && fds[1].revents != 0) return Wait::stopped;
  }
}

ssize_t HttpConnection::receive() {
  char chunk[kReadChunk];
  while (true) {
    const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) buffer_.append(chunk, static_cast<std::size_t>(n));
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 1;  // a wake-up without data: not the end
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

ssize_t HttpConnection::receive_first() {
  std::scoped_lock lock(claim_mutex_);
  if (state_ == State::evicted) return 0;
  const ssize_t n = receive();
  if (buffer_.find_first_not_of("\r\n") != std::string::npos) head_begun_ = true;
  return n;
}

bool HttpConnection::claimed() const {
  if (state_ != State::head || head_begun_) return true;
  // Bytes that the connection's thread has not read yet are a request on its way.
  int pending = 0;
  return ::ioctl(fd_.get(), FIONREAD, &pending) != 0 || pending > 0;
}

std::optional<Clock::rep> HttpConnection::idle_since() const {
  // A hint for choosing which to close; `evict` decides under the lock.
  if (state_ != State::head || head_begun_) return std::nullopt;
  return waiting_since_.load();
}

bool HttpConnection::evict(std::optional<Clock::rep> idle_before) {
  std::scoped_lock lock(claim_mutex_);
  if (claimed()) return false;
  if (idle_before && waiting_since_ >= *idle_before) return false;
  State waiting = State::head;
  if (!state_.compare_exchange_strong(waiting, State::evicted)) return false;
  // Wakes the connection's thread, which finds the stream ended. The descriptor stays open until
  // the last reference goes, so this never reaches another socket.
  ::shutdown(fd_.get(), SHUT_RDWR);
  return true;
}

void HttpConnection::run(const std::shared_ptr<HttpConnection>& self) {
  while (true) {
    std::string head;
    switch (read_head(head)) {
      case HeadResult::closed: return;
      case HeadResult::refused: return linger_close();
      case HeadResult::request: break;
    }
    // From here on a request is in flight and the connection is not closed for room; a head
    // that completed just as it was closed is dropped with it.
    State waiting = State::head;
    if (!state_.compare_exchange_strong(waiting, State::busy)) return;
    if (!parse_and_queue(head, self)) return linger_close();
    if (!wait_finished()) return linger_close();
    if (!drain_body()) return linger_close();
    {
      std::scoped_lock lock(claim_mutex_);
      waiting_since_ = Clock::now().time_since_epoch().count();
      // A request sent right behind the last one is already in the buffer: it has begun.
      head_begun_ = buffer_.find_first_not_of("\r\n") != std::string::npos;
      state_ = State::head;
    }
  }
}

HttpConnection::HeadResult HttpConnection::read_head(std::string& head) {
  auto deadline = Clock::now() + kIdleTimeout;
  bool started = false;
  while (true) {
    // Blank lines before a request line are skipped, as HTTP asks of servers.
    const auto first = buffer_.find_first_not_of("\r\n");
    if (first != 0) buffer_.erase(0, std::min(first, buffer_.size()));
    if (!buffer_.empty() && !started) {
      started = true;
      head_begun_ = true;
      deadline = std::min(deadline, Clock::now() + kHeadDeadline);
    }
    std::size_t end = buffer_.find("\r\n\r\n");
    std::size_t skip = 4;
    if (const auto lf = buffer_.find("\n\n"); lf != std::string::npos && (end == std::string::npos || lf < end)) {
      end = lf;
      skip = 2;
    }
    if (end != std::string::npos && end + skip <= kMaxHead) {
      head = buffer_.substr(0, end);
      buffer_.erase(0, end + skip);
      return HeadResult::request;
    }
    const auto line_end = buffer_.find('\n');
    if ((line_end == std::string::npos ? buffer_.size() : line_end) > kMaxRequestLine) {
      refuse(414);
      return HeadResult::refused;
    }
    if (buffer_.size() > kMaxHead) {
      refuse(431);
      return HeadResult::refused;
    }
    switch (wait_readable(deadline, !started)) {
      case Wait::ready: break;
      case Wait::timeout:
        if (started) refuse(408);
        return started ? HeadResult::refused : HeadResult::closed;
      case Wait::stopped:
      case Wait::error: return HeadResult::closed;
    }
    const ssize_t n = started ? receive() : receive_first();
    if (n <= 0) return HeadResult::closed;
  }
}

void HttpConnection::refuse(int status) {
  close_after_ = true;
  respond(status, {}, "", false);
}

bool HttpConnection::parse_and_queue(const std::string& head_text, const std::shared_ptr<HttpConnection>& self) {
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
  if (lines.empty()) return refuse(400), false;
  if (lines[0].size() > kMaxRequestLine) return refuse(414), false;

  // The request line: METHOD SP TARGET SP VERSION, single blanks.
  const std::string_view request_line = lines[0];
  const auto sp1 = request_line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || request_line.find(' ', sp2 + 1) != std::string_view::npos)
    return refuse(400), false;
  const auto method = request_line.substr(0, sp1);
  const auto target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  const auto version = request_line.substr(sp2 + 1);
  if (!is_token(method) || target.empty()) return refuse(400), false;
  if (!std::ranges::all_of(target, [](char c) { return c > 0x20 && c < 0x7f; })) return refuse(400), false;
  bool http10 = false;
  if (version == "HTTP/1.0") {
    http10 = true;
  } else if (version != "HTTP/1.1") {
    const bool looks_like_http = version.size() == 8 && version.starts_with("HTTP/") &&
                                 std::isdigit(static_cast<unsigned char>(version[5])) && version[6] == '.' &&
                                 std::isdigit(static_cast<unsigned char>(version[7]));
    return refuse(looks_like_http ? 505 : 400), false;
  }

  HttpHeaders headers;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto line = lines[i];
    // A folded line (obsolete line folding) and a field without a colon are refused.
    if (line.empty() || line.front() == ' ' || line.front() == '\t') return refuse(400), false;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return refuse(400), false;
    const auto name = line.substr(0, colon);
    const auto value = trim(line.substr(colon + 1));
    if (!is_token(name) || !is_field_value(value)) return refuse(400), false;
    if (headers.size() == kMaxHeaders) return refuse(431), false;
    headers.push_back({std::string(name), std::string(value)});
  }

  // Two Host fields leave open which one names the server (RFC 9112, 3.2), whatever their order.
  if (std::ranges::count_if(headers, [](const HttpHeader& h) { return ascii_equal_ignoring_case(h.name, "Host"); }) > 1)
    return refuse(400), false;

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
          return refuse(400), false;
        if (length && *length != n) return refuse(400), false;
        length = n;
      }
      if (!length) return refuse(400), false;
    } else if (ascii_equal_ignoring_case(name, "Transfer-Encoding")) {
      has_transfer_encoding = true;
      for (auto element : list_elements(value)) {
        if (!ascii_equal_ignoring_case(element, "chunked") || chunked) return refuse(501), false;
        chunked = true;
      }
    } else if (ascii_equal_ignoring_case(name, "Connection")) {
      for (auto element : list_elements(value)) {
        if (ascii_equal_ignoring_case(element, "close")) close_after_ = true;
        if (ascii_equal_ignoring_case(element, "keep-alive") && http10) close_after_ = false;
      }
    } else if (ascii_equal_ignoring_case(name, "Expect")) {
      if (!ascii_equal_ignoring_case(value, "100-continue")) return refuse(417), false;
      expect_continue_ = !http10;
    }
  }
  // A length beside a transfer coding is how requests get smuggled past proxies: refused.
  if (has_transfer_encoding && (length || http10 || !chunked)) return refuse(400), false;

  framing_ = chunked ? Framing::chunked : (length && *length > 0 ? Framing::length : Framing::none);
  remaining_ = length.value_or(0);
  body_done_ = framing_ == Framing::none;
  {
    std::scoped_lock lock(mutex_);
    finished_ = false;
  }
  auto request = std::make_unique<IncomingRequest>(self, std::string(method), std::string(target), std::move(headers));
  if (!core_->push(std::move(request))) return false;  // dropped: answered 500 as it went
  return true;
}

bool HttpConnection::wait_finished() {
  std::unique_lock lock(mutex_);
  finished_cv_.wait(lock, [&] { return finished_; });
  return !close_after_ && !core_->stopping;
}

void HttpConnection::finish() {
  {
    std::scoped_lock lock(mutex_);
    finished_ = true;
  }
  finished_cv_.notify_all();
}

bool HttpConnection::drain_body() {
  if (body_done_) return true;
  // A client that waits for "100 Continue" before its body may never send it: no skipping.
  if (expect_continue_) return false;
  if (framing_ != Framing::length || remaining_ > kDrainBytes) return false;
  auto skipped = read_body(kDrainBytes);
  return skipped.has_value() && body_done_;
}

void HttpConnection::linger_close() {
  ::shutdown(fd_.get(), SHUT_WR);
  const auto deadline = Clock::now() + kLingerTime;
  std::size_t discarded = 0;
  while (discarded < kLingerBytes && wait_readable(deadline, false) == Wait::ready) {
    buffer_.clear();
    const ssize_t n = receive();
    if (n <= 0) break;
    discarded += static_cast<std::size_t>(n);
  }
  // The socket closes with the last reference to the connection.
}

std::expected<void, std::string> HttpConnection::fill(std::size_t want, Clock::time_point deadline) {
  while (buffer_.size() < want) {
    switch (wait_readable(deadline, false)) {
      case Wait::ready: break;
      case Wait::timeout: return std::unexpected(std::string("the client stopped sending the body"));
      default: return std::unexpected(std::string("the connection failed"));
    }
    const ssize_t n = receive();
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
    size_text = trim(size_text.substr(0, size_text.find(';')));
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
    if (ascii_equal_ignoring_case(name, "Connection") && ascii_equal_ignoring_case(trim(value), "close")) close_after_ = true;
  // An unread body that is too large to skip ends the connection; say so to the client.
  if (!body_done_ && (framing_ != Framing::length || remaining_ > kDrainBytes || expect_continue_))
    close_after_ = true;
  if (core_->stopping) close_after_ = true;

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
    if (ascii_equal_ignoring_case(name, "Connection")) said_close = said_close || ascii_equal_ignoring_case(trim(value), "close");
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
  if (!send_all(out, Clock::now() + kSendDeadline)) close_after_ = true;
}

// --- a request ------------------------------------------------------------------------------

IncomingRequest::IncomingRequest(std::shared_ptr<HttpConnection> connection, std::string method, std::string target,
                         HttpHeaders headers)
    : connection_(std::move(connection)),
      method_(std::move(method)),
      target_(std::move(target)),
      headers_(std::move(headers)) {}

IncomingRequest::~IncomingRequest() {
  if (!answered_) respond(500, {{"Connection", "close"}}, "");
  connection_->finish();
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
