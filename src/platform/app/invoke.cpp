#include "app/invoke.hpp"

#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>

#include "wire/invoke_wire.hpp"
#include "app/command_runner.hpp"
#include "base/fatal.hpp"
#include "base/main_thread.hpp"
#include "net/header_lookup.hpp"

namespace korrin_desktop::platform {

// The shell's end of one page's invoke socket. The main loop reads the calls; answers are sent
// from whichever thread a command replies on, so each sender takes the lock around the socket.
class InvokeChannel : public std::enable_shared_from_this<InvokeChannel> {
 public:
  InvokeChannel(InvokeRoute route, WebKitWebView* view, UniqueFd socket)
      : route_(std::move(route)), view_(view), socket_(std::move(socket)) {}
  InvokeChannel(const InvokeChannel&) = delete;
  InvokeChannel& operator=(const InvokeChannel&) = delete;

  // Main thread: starts reading calls and follows the web view, whose end closes the socket.
  void start();
  // Any thread.
  void send(const wire::Answer& answer, std::vector<UniqueFd> fds, std::shared_ptr<void> keep = {});
  [[nodiscard]] bool connected() {
    std::scoped_lock lock(mutex_);
    return socket_.get() >= 0;
  }
  // The sockets that this page's process answers relays on; closed with the channel.
  [[nodiscard]] RelayAnswerSockets& relay_answers() const { return *relay_answers_; }
  // Any thread: delivers what is left of a finished stream as the page reads it, then closes
  // the stream. Dropped, with the stream, when the page closes its end or the channel closes.
  void deliver(StreamTail tail);

 private:
  // Calls read in one turn of the main loop before the rest wait for the next, so that one busy
  // page cannot hold up the windows.
  static constexpr int kCallsPerTurn = 64;

  static gboolean on_readable(gint fd, GIOCondition condition, gpointer data);
  static gboolean on_writable(gint fd, GIOCondition condition, gpointer data);
  static void on_view_gone(gpointer data, GObject* view);
  static void release(gpointer data) { delete static_cast<std::shared_ptr<InvokeChannel>*>(data); }

  // The tail of one finished stream and its wait for room on the page's end. Main thread.
  struct Delivery {
    InvokeChannel* channel;
    StreamTail tail;
    guint watch = 0;
    Delivery(InvokeChannel* c, StreamTail t) : channel(c), tail(std::move(t)) {}
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;
    ~Delivery() {
      if (watch != 0) g_source_remove(watch);
    }
  };
  static gboolean on_tail_writable(gint fd, GIOCondition condition, gpointer data);
  void watch_tail(StreamTail tail);

  void handle(wire::Packet packet);
  void watch_writable();
  void close();

  const InvokeRoute route_;
  const std::shared_ptr<RelayAnswerSockets> relay_answers_ = std::make_shared<RelayAnswerSockets>();
  WebKitWebView* view_;  // main thread only; null once the view has gone
  guint read_watch_ = 0;
  guint write_watch_ = 0;
  std::mutex mutex_;
  UniqueFd socket_;      // closed under mutex_ on the main thread; read there without it
  wire::Outbox outbox_;  // guarded by mutex_
  bool flush_pending_ = false;  // guarded by mutex_: a wait for the socket to drain is set up
  std::list<std::unique_ptr<Delivery>> deliveries_;  // main thread only
};

namespace {

// What a streamed answer's socket may hold unread: the page's process reads as much per wake-up.
constexpr int kStreamBuffer = 4 << 20;

// The socket of each window's page by the window's label, for relays handed to it from any
// thread, and the request threads that wait for one; changed on the main thread only.
struct ChannelsByLabel {
  std::mutex mutex;
  std::condition_variable changed;  // a page got its socket, or a window went
  std::unordered_map<std::string, std::weak_ptr<InvokeChannel>> channels;  // guarded by mutex
  std::vector<PageSocketWait*> waits;                                        // guarded by mutex
};
ChannelsByLabel& channels_by_label() {
  static auto* channels = new ChannelsByLabel();
  return *channels;
}

// With the registry's lock held; takes the channel's own lock inside it, which is never held
// while the registry's is taken.
std::shared_ptr<InvokeChannel> channel_of_locked(std::string_view label) {
  const auto found = channels_by_label().channels.find(std::string(label));
  if (found == channels_by_label().channels.end()) return nullptr;
  auto channel = found->second.lock();
  if (channel == nullptr || !channel->connected()) return nullptr;
  return channel;
}

// The bytes of a request body in their own descriptor, mapped read-only. Only a sealed memory
// file is mapped: a file the web process could still shrink would fault the shell on access.
std::optional<Bytes> map_body(std::vector<UniqueFd>& fds, std::uint64_t size) {
  if (fds.size() != 1 || !wire::is_sealed_memory_file(fds.front().get(), size)) return std::nullopt;
  if (size == 0) return Bytes();
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fds.front().get(), 0);
  if (map == MAP_FAILED) return std::nullopt;
  return Bytes(static_cast<const std::uint8_t*>(map), size);
}

std::optional<std::variant<nlohmann::json, Bytes>> body_of(const wire::Call& call, std::vector<UniqueFd>& fds) {
  switch (call.kind) {
    case wire::Call::Body::Json:
      return nlohmann::json::parse(call.body, nullptr, false);
    case wire::Call::Body::Bytes:
      return Bytes(std::vector<std::uint8_t>(call.body.begin(), call.body.end()));
    case wire::Call::Body::BytesInFd:
      if (auto bytes = map_body(fds, call.body_size)) return std::move(*bytes);
      return std::nullopt;
  }
  return std::nullopt;
}

void send_connect_reply(WebKitUserMessage* message, int fd) {
  GUnixFDList* fds = fd >= 0 ? g_unix_fd_list_new_from_array(&fd, 1) : nullptr;  // takes the descriptor
  WebKitUserMessage* reply = webkit_user_message_new_with_fd_list(std::string(kConnectMessage).c_str(), nullptr, fds);
  if (fds) g_object_unref(fds);
  webkit_user_message_send_reply(message, reply);
}

// A page asks once for its socket; the web view that carried the question owns the answer's end.
gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
  if (std::string_view(webkit_user_message_get_name(message)) != kConnectMessage) return FALSE;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
    send_connect_reply(message, -1);
    return TRUE;
  }
  const auto& route = *static_cast<const InvokeRoute*>(data);
  auto channel = std::make_shared<InvokeChannel>(route, view, UniqueFd(pair[0]));
  channel->start();
  if (const auto caller = route.caller(view)) {
    {
      std::scoped_lock lock(channels_by_label().mutex);
      channels_by_label().channels[caller->label] = channel;
    }
    channels_by_label().changed.notify_all();
  }
  send_connect_reply(message, pair[1]);
  return TRUE;
}

}  // namespace

void InvokeChannel::start() {
  assert_main_thread();
  g_object_weak_ref(G_OBJECT(view_), on_view_gone, this);
  read_watch_ = g_unix_fd_add_full(G_PRIORITY_DEFAULT, socket_.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                   on_readable, new std::shared_ptr<InvokeChannel>(shared_from_this()), release);
}

gboolean InvokeChannel::on_readable(gint fd, GIOCondition, gpointer data) {
  auto self = *static_cast<std::shared_ptr<InvokeChannel>*>(data);
  for (int i = 0; i < kCallsPerTurn; ++i) {
    auto packet = wire::receive(fd);
    if (!packet) {  // the page's process has gone, or no longer speaks the protocol
      self->close();
      return G_SOURCE_REMOVE;
    }
    if (!*packet) return G_SOURCE_CONTINUE;
    self->handle(std::move(**packet));
    if (self->read_watch_ == 0) return G_SOURCE_REMOVE;  // a call closed the channel
  }
  return G_SOURCE_CONTINUE;
}

void InvokeChannel::handle(wire::Packet packet) {
  auto call = wire::decode_call(packet.data);
  if (!call) {  // a web process that breaks the protocol gets no further calls through
    close();
    return;
  }
  InvokeResponder responder(shared_from_this(), call->id);
  auto window = view_ != nullptr ? route_.caller(view_) : std::nullopt;
  if (!window) {
    std::move(responder).reject("the window has gone");
    return;
  }
  // Judged for every call on the web view's current main-frame document, whatever the page's
  // process decided: a document that may not call commands learns nothing, not even which names
  // exist.
  if (!window->accepts_commands) {
    std::move(responder).reject("Command " + std::string(call->name) + " not found");
    return;
  }
  ArrivingCall arriving{.name = call->name, .headers = {}, .window = std::move(window->label)};
  arriving.headers.reserve(call->headers.size());
  for (const auto& [name, value] : call->headers) arriving.headers.emplace_back(name, value);
  auto ran = dispatch_command(*route_.commands, route_.app, std::move(arriving), responder,
                              [&] { return body_of(*call, packet.fds); });
  if (!ran) std::move(responder).reject(std::move(ran).error());
}

void InvokeChannel::send(const wire::Answer& answer, std::vector<UniqueFd> fds, std::shared_ptr<void> keep) {
  const std::string message = wire::encode(answer);
  bool wait_for_socket = false;
  {
    std::scoped_lock lock(mutex_);
    if (socket_.get() < 0) return;  // the page has gone: its answer with it
    const auto sent = outbox_.send(socket_.get(), message, std::move(fds), std::move(keep));
    wait_for_socket = sent == wire::SendResult::WouldBlock && !std::exchange(flush_pending_, true);
  }
  // A page that does not read its answers fills the socket; the rest go when it drains.
  if (wait_for_socket) run_on_main([self = shared_from_this()] { self->watch_writable(); });
}

void InvokeChannel::watch_writable() {
  if (read_watch_ == 0 || write_watch_ != 0) return;
  write_watch_ = g_unix_fd_add_full(G_PRIORITY_DEFAULT, socket_.get(), G_IO_OUT, on_writable,
                                    new std::shared_ptr<InvokeChannel>(shared_from_this()), release);
}

gboolean InvokeChannel::on_writable(gint fd, GIOCondition, gpointer data) {
  auto* self = static_cast<std::shared_ptr<InvokeChannel>*>(data)->get();
  std::scoped_lock lock(self->mutex_);
  if (self->outbox_.flush(fd) == wire::SendResult::WouldBlock) return G_SOURCE_CONTINUE;
  self->flush_pending_ = false;
  self->write_watch_ = 0;
  return G_SOURCE_REMOVE;
}

void InvokeChannel::deliver(StreamTail tail) {
  run_on_main([self = shared_from_this(), tail = std::move(tail)]() mutable { self->watch_tail(std::move(tail)); });
}

void InvokeChannel::watch_tail(StreamTail tail) {
  assert_main_thread();
  if (read_watch_ == 0) return;  // the page has gone: the tail with it
  auto& delivery = deliveries_.emplace_back(std::make_unique<Delivery>(this, std::move(tail)));
  delivery->watch = g_unix_fd_add(delivery->tail.socket(), static_cast<GIOCondition>(G_IO_OUT | G_IO_HUP | G_IO_ERR),
                                  on_tail_writable, delivery.get());
}

gboolean InvokeChannel::on_tail_writable(gint, GIOCondition, gpointer data) {
  auto* delivery = static_cast<Delivery*>(data);
  if (delivery->tail.send() == StreamTail::Progress::Waiting) return G_SOURCE_CONTINUE;
  // Done, or the page's end has gone: the stream closes with its tail.
  delivery->watch = 0;  // removed by returning so
  std::erase_if(delivery->channel->deliveries_, [&](const auto& d) { return d.get() == delivery; });
  return G_SOURCE_REMOVE;
}

void InvokeChannel::on_view_gone(gpointer data, GObject*) {
  auto* self = static_cast<InvokeChannel*>(data);
  self->view_ = nullptr;
  self->close();
}

void InvokeChannel::close() {
  assert_main_thread();
  auto keep = shared_from_this();  // the watches hold the last references
  {
    std::scoped_lock lock(channels_by_label().mutex);
    std::erase_if(channels_by_label().channels, [&](const auto& entry) { return entry.second.lock() == keep; });
  }
  if (view_ != nullptr) g_object_weak_unref(G_OBJECT(std::exchange(view_, nullptr)), on_view_gone, this);
  {
    std::scoped_lock lock(mutex_);
    outbox_.clear();
    (void)socket_.close();
  }
  relay_answers_->close();
  // A page that has gone reads no more: what its streams still held is let go with them.
  deliveries_.clear();
  // Removed in the same turn as the close, before the descriptor's number can be used again.
  if (write_watch_ != 0) g_source_remove(std::exchange(write_watch_, 0));
  if (read_watch_ != 0) g_source_remove(std::exchange(read_watch_, 0));
}

Bytes::Bytes(const std::uint8_t* mapped, std::size_t size) : mapped_(mapped), mapped_size_(size) {}

Bytes::Bytes(Bytes&& other) noexcept
    : owned_(std::move(other.owned_)), mapped_(std::exchange(other.mapped_, nullptr)),
      mapped_size_(std::exchange(other.mapped_size_, 0)) {}

Bytes& Bytes::operator=(Bytes&& other) noexcept {
  if (this == &other) return *this;
  if (mapped_) ::munmap(const_cast<std::uint8_t*>(mapped_), mapped_size_);
  owned_ = std::move(other.owned_);
  mapped_ = std::exchange(other.mapped_, nullptr);
  mapped_size_ = std::exchange(other.mapped_size_, 0);
  return *this;
}

Bytes::~Bytes() {
  if (mapped_) ::munmap(const_cast<std::uint8_t*>(mapped_), mapped_size_);
}

const std::string* InvokeRequest::header(std::string_view header_name) const {
  return find_header(headers, header_name);
}

InvokeResponder::InvokeResponder(std::shared_ptr<InvokeChannel> channel, std::uint64_t id)
    : channel_(std::move(channel)), id_(id) {}

InvokeResponder::InvokeResponder(InvokeResponder&& other) noexcept
    : channel_(std::move(other.channel_)), id_(other.id_) {}

InvokeResponder::~InvokeResponder() {
  if (channel_ != nullptr) std::move(*this).reject("the command ended without a reply");
}

void InvokeResponder::resolve_json(std::string json) && {
  std::exchange(channel_, nullptr)->send(wire::answer::Json{.call = id_, .text = json}, {});
}

void InvokeResponder::resolve_fd(int fd, std::uint64_t offset, std::uint64_t size) && {
  std::move(*this).resolve_fd(fd, offset, size, DescriptorBudget::Slot());
}

void InvokeResponder::resolve_fd(int fd, std::uint64_t offset, std::uint64_t size, DescriptorBudget::Slot slot) && {
  std::vector<UniqueFd> fds;
  fds.emplace_back(fd);
  std::exchange(channel_, nullptr)
      ->send(wire::answer::BytesInFd{.call = id_, .offset = offset, .size = size}, std::move(fds),
             slot.held() ? std::make_shared<DescriptorBudget::Slot>(std::move(slot)) : nullptr);
}

std::expected<AnswerStream, std::string> InvokeResponder::start_stream(const StreamHead& head, std::shared_ptr<void> keep) {
  if (channel_ == nullptr) fatal("a stream was started for a call that has been answered");
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return std::unexpected(std::string("the answer's stream could not be made: ") + std::strerror(errno));
  UniqueFd ours(pair[0]);
  std::vector<UniqueFd> fds;
  fds.emplace_back(pair[1]);
  // Fewer, larger reads on the page's side; the system caps what an unprivileged process gets.
  const int buffer = kStreamBuffer;
  (void)::setsockopt(ours.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  channel_->send(wire::answer::StreamHead{.call = id_, .status = head.status,
                                          .length = head.length.value_or(wire::kUnknownLength), .head = head.json},
                 std::move(fds), keep);
  // The transfer that writes the stream never waits for the page: what the page has not read
  // when it ends waits for the page on this page's channel, which goes with the page.
  return AnswerStream(std::move(ours), [channel = channel_](StreamTail tail) { channel->deliver(std::move(tail)); },
                      std::move(keep));
}

void InvokeResponder::end_stream(std::uint64_t total) && {
  std::exchange(channel_, nullptr)->send(wire::answer::StreamEnd{.call = id_, .written = total}, {});
}

void InvokeResponder::reject(std::string error) && {
  std::exchange(channel_, nullptr)->send(wire::answer::Error{.call = id_, .text = error}, {});
}

PageSocketWait::PageSocketWait(std::string label) : label_(std::move(label)) {
  std::scoped_lock lock(channels_by_label().mutex);
  channels_by_label().waits.push_back(this);
}

PageSocketWait::~PageSocketWait() {
  std::scoped_lock lock(channels_by_label().mutex);
  std::erase(channels_by_label().waits, this);
}

bool PageSocketWait::wait_until(std::chrono::steady_clock::time_point deadline) {
  assert_off_main_thread("a wait for a page's socket");
  std::unique_lock lock(channels_by_label().mutex);
  channels_by_label().changed.wait_until(lock, deadline,
                                         [&] { return window_gone_ || channel_of_locked(label_) != nullptr; });
  return !window_gone_ && channel_of_locked(label_) != nullptr;
}

std::expected<RelayAnswerSockets::Lease, RelayNotSent> push_relay_to_window(std::string_view label,
                                                                            std::uint64_t relay_id,
                                                                            std::string_view session_id,
                                                                            std::string_view message_json) {
  std::shared_ptr<InvokeChannel> channel;
  {
    std::scoped_lock lock(channels_by_label().mutex);
    channel = channel_of_locked(label);
  }
  if (channel == nullptr) return std::unexpected(RelayNotSent::no_page_socket);
  UniqueFd page_end(-1);
  auto lease = channel->relay_answers().lease(page_end);
  if (!lease) {
    // A set that has closed went with its page; any other failure is the system's.
    return std::unexpected(channel->connected() ? RelayNotSent::no_answer_socket : RelayNotSent::no_page_socket);
  }
  std::vector<UniqueFd> fds;
  // A socket that the page's process holds already is named by its key alone.
  if (page_end.get() >= 0) fds.push_back(std::move(page_end));
  channel->send(wire::answer::Relay{.relay = relay_id, .session = session_id, .message = message_json,
                                    .answer_socket = lease->key()},
                std::move(fds));
  return std::move(*lease);
}

void forget_window_page(std::string_view label) {
  {
    std::scoped_lock lock(channels_by_label().mutex);
    channels_by_label().channels.erase(std::string(label));
    for (PageSocketWait* wait : channels_by_label().waits)
      if (wait->label_ == label) wait->window_gone_ = true;
  }
  channels_by_label().changed.notify_all();
}

void connect_invoke(WebKitWebView* view, InvokeRoute route) {
  g_signal_connect_data(view, "user-message-received", G_CALLBACK(on_user_message), new InvokeRoute(std::move(route)),
                        [](gpointer data, GClosure*) { delete static_cast<InvokeRoute*>(data); }, GConnectFlags{});
}

}  // namespace korrin_desktop::platform
