// Streamed answers read into the page's arrays (reply_stream.hpp).

#include "reply_stream.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "fresh_memory.hpp"
#include "js_values.hpp"

namespace korrin_desktop::webext {
namespace {

namespace platform = korrin_desktop::platform;
namespace wire = korrin_desktop::platform::wire;

constexpr std::string_view kUnreadable = "the reply's bytes could not be read";
// An answer without an announced length starts in an array this large.
constexpr std::uint64_t kFirstGuess = 64 * 1024;
// A large announced array is readied for filling a piece at a time, just ahead of the bytes, so
// that the work overlaps the download instead of holding it up before the first byte.
constexpr std::uint64_t kPreparePiece = platform::kPrepareAtLeast;
// Read from one stream in one turn of the main loop before the page's other tasks get theirs.
constexpr std::uint64_t kStreamBytesPerTurn = 32ULL << 20;

}  // namespace

struct ReplyStreams::Stream {
  ReplyStreams* owner = nullptr;
  std::uint64_t id = 0;
  std::unique_ptr<PendingCall> call;
  platform::UniqueFd fd{-1};
  guint watch = 0;
  int status = 0;
  std::string headers;
  bool announced = false;  // the array has the announced length; otherwise it doubles as needed
  GObjectRef<JSCValue> array;
  std::uint8_t* data = nullptr;
  std::uint64_t capacity = 0;
  std::uint64_t got = 0;
  std::uint64_t prepared = 0;  // the array's bytes before this are ready to be filled
  bool drained = false;
  std::optional<std::uint64_t> total;  // from the end packet

  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() {
    if (watch) g_source_remove(watch);
  }

  enum class Read { More, Drained, Failed, NoMemory };
  // Reads what the stream holds now.
  Read read();
  [[nodiscard]] bool grow();
  void prepare_ahead();
};

ReplyStreams::ReplyStreams() = default;
ReplyStreams::~ReplyStreams() = default;

void ReplyStreams::clear() { streams_.clear(); }

void ReplyStreams::start(std::unique_ptr<PendingCall> call, const wire::answer::StreamHead& head,
                         std::vector<platform::UniqueFd>& fds, JSCContext* document) {
  if (document == nullptr || call->context() != document) {
    call->reject_with("the page has gone");
    return;  // the stream closes with `fds`, which ends the shell's transfer
  }
  if (fds.size() != 1) return call->reject_with(kUnreadable);
  auto stream = std::make_unique<Stream>();
  stream->owner = this;
  stream->id = head.call;
  stream->fd = std::move(fds.front());
  const int flags = ::fcntl(stream->fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(stream->fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return call->reject_with(kUnreadable);
  stream->status = head.status;
  stream->headers.assign(head.head);
  stream->announced = head.length != wire::kUnknownLength;
  stream->capacity = stream->announced ? head.length : kFirstGuess;
  // An array that may grow is readied whole each time, since its growth copies into it at once.
  stream->array = GObjectRef<JSCValue>::take(new_bytes(*call, stream->capacity, &stream->data,
                                                       stream->announced ? Filling::AsItArrives : Filling::AtOnce));
  if (!stream->array) return;  // rejected with the allocation's error
  if (!stream->announced) stream->prepared = stream->capacity;
  stream->call = std::move(call);
  stream->watch = g_unix_fd_add(stream->fd.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_readable,
                                stream.get());
  streams_.insert_or_assign(head.call, std::move(stream));
}

gboolean ReplyStreams::on_readable(gint, GIOCondition, gpointer data) {
  auto* stream = static_cast<Stream*>(data);
  const Stream::Read result = stream->read();
  if (result == Stream::Read::More) return G_SOURCE_CONTINUE;
  stream->watch = 0;  // removed by returning so
  ReplyStreams& owner = *stream->owner;
  const std::uint64_t id = stream->id;
  switch (result) {
    case Stream::Read::Drained:
      owner.settle(id);
      break;
    case Stream::Read::Failed:
      owner.drop(id, kUnreadable);
      break;
    case Stream::Read::NoMemory:
      owner.drop(id, {});  // rejected with the allocation's error
      break;
    case Stream::Read::More:
      break;
  }
  return G_SOURCE_REMOVE;
}

bool ReplyStreams::Stream::grow() {
  std::uint8_t* into = nullptr;
  const std::uint64_t bigger = std::max(capacity * 2, kFirstGuess);
  auto grown = GObjectRef<JSCValue>::take(new_bytes(*call, bigger, &into));
  if (!grown) return false;
  if (got > 0) std::memcpy(into, data, got);
  array = std::move(grown);
  data = into;
  capacity = bigger;
  prepared = bigger;
  return true;
}

void ReplyStreams::Stream::prepare_ahead() {
  if (got < prepared) return;
  // The rest in one go once less than two pieces remain, so that no short tail is left to fault.
  const std::uint64_t left = capacity - prepared;
  const std::uint64_t piece = left < 2 * kPreparePiece ? left : kPreparePiece;
  (void)platform::prepare_for_filling(data + prepared, piece);
  prepared += piece;
}

ReplyStreams::Stream::Read ReplyStreams::Stream::read() {
  std::uint64_t this_turn = 0;
  while (this_turn < kStreamBytesPerTurn) {
    if (got == capacity && !announced && !grow()) return Read::NoMemory;
    prepare_ahead();
    // Room for the stream's end when the array is full: a byte more than announced is a fault.
    std::uint8_t spare;
    const bool full = got == capacity;
    const std::uint64_t room = std::min(capacity, std::max(prepared, got + 1)) - got;
    const ssize_t n = full ? ::read(fd.get(), &spare, 1) : ::read(fd.get(), data + got, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Read::More;
    if (n < 0 || (n > 0 && full)) return Read::Failed;
    if (n == 0) {
      drained = true;
      (void)fd.close();
      return Read::Drained;
    }
    got += static_cast<std::uint64_t>(n);
    this_turn += static_cast<std::uint64_t>(n);
  }
  return Read::More;
}

bool ReplyStreams::end(std::uint64_t call, const wire::Answer& answer) {
  const auto found = streams_.find(call);
  if (found == streams_.end()) return false;
  Stream& stream = *found->second;
  if (const auto* error = std::get_if<wire::answer::Error>(&answer)) {
    drop(call, std::string(error->text));
    return true;
  }
  const auto* end = std::get_if<wire::answer::StreamEnd>(&answer);
  if (end == nullptr || stream.total) {
    drop(call, kUnreadable);
    return true;
  }
  stream.total = end->written;
  settle(call);
  return true;
}

void ReplyStreams::settle(std::uint64_t call) {
  const auto found = streams_.find(call);
  if (found == streams_.end() || !found->second->drained || !found->second->total) return;
  std::unique_ptr<Stream> stream = std::move(found->second);
  streams_.erase(found);
  const PendingCall& p = *stream->call;
  if (*stream->total != stream->got) return p.reject_with(kUnreadable);
  if (stream->got != stream->capacity) {
    // The page's array is its own and holds nothing but the body: an array grown past the body
    // is cut to it.
    std::uint8_t* into = nullptr;
    auto exact = GObjectRef<JSCValue>::take(new_bytes(p, stream->got, &into));
    if (!exact) return;
    if (stream->got > 0) std::memcpy(into, stream->data, stream->got);
    stream->array = std::move(exact);
  }
  JSCContext* ctx = p.context();
  g_autoptr(JSCValue) reply = jsc_value_new_object(ctx, nullptr, nullptr);
  g_autoptr(JSCValue) status = jsc_value_new_number(ctx, stream->status);
  g_autoptr(JSCValue) headers = string_of(ctx, stream->headers);
  // Own data properties, defined rather than set, so that no setter of the page's prototypes runs.
  const auto flags = static_cast<JSCValuePropertyFlags>(JSC_VALUE_PROPERTY_CONFIGURABLE | JSC_VALUE_PROPERTY_ENUMERABLE |
                                                        JSC_VALUE_PROPERTY_WRITABLE);
  jsc_value_object_define_property_data(reply, "status", flags, status);
  jsc_value_object_define_property_data(reply, "headers", flags, headers);
  jsc_value_object_define_property_data(reply, "body", flags, stream->array.get());
  p.resolve_with(reply);
}

void ReplyStreams::drop(std::uint64_t call, std::string_view why) {
  const auto found = streams_.find(call);
  if (found == streams_.end()) return;
  std::unique_ptr<Stream> stream = std::move(found->second);
  streams_.erase(found);
  if (!why.empty()) stream->call->reject_with(why);
}

void ReplyStreams::close_other_documents(JSCContext* document) {
  std::vector<std::uint64_t> gone;
  for (const auto& [id, stream] : streams_)
    if (stream->call->context() != document) gone.push_back(id);
  for (const std::uint64_t id : gone) drop(id, "the page has gone");
}

void ReplyStreams::fail_all(std::string_view why) {
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, stream] : streams) stream->call->reject_with(why);
}

}  // namespace korrin_desktop::webext
