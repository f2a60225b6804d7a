// The web-process extension: defines the page-side invoke function in the main frame of every
// document of the app's own origin, before any page script, and carries each call to the shell
// on the page's own invoke socket (platform/invoke_wire.hpp), which it asks of the web view once
// per page. The shell judges every call again on its side: neither check alone is the guard. Raw
// bytes cross the process boundary inside the packet or, when large, as sealed memory files
// and file descriptors, so they are never turned into JSON, base64 or scheme chunks.

#include <gio/gunixfdlist.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <unistd.h>
#include <JavaScriptCore/JavaScript.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ascii_json.hpp"
#include "fresh_memory.hpp"
#include "invoke_wire.hpp"
#include "io_error.hpp"
#include "read_to_end.hpp"
#include "relay_reply.hpp"
#include "shell_names.hpp"

namespace korrin_desktop::embedded {
extern const std::span<const unsigned char> webext_invoke_glue_js;
}

namespace {

namespace platform = korrin_desktop::platform;
namespace wire = korrin_desktop::platform::wire;

constexpr const char* kFunction = platform::kInvokeFunction.data();
// The one origin whose documents get the invoke function: the app's own pages and the blob:,
// about:blank and about:srcdoc documents they make. Another host or port of the scheme, and any
// http(s) host (korrin.localhost included), is someone else.
using platform::kAppOrigin;
// Asks the web view for the page's invoke socket.
constexpr const char* kConnectMessage = platform::kConnectMessage.data();
// What the page's bridge defines to take the control messages relayed to the hub.
constexpr const char* kControlGlobal = "__krDesktopControl";
// The command by which a document answers a relayed control message.
constexpr std::string_view kControlReply = "kr_control_reply";
// Sent by the shell to an opener's page when it opens a window for one of that page's
// window.open calls whose pages may reach no command (a popup that may navigate anywhere).
constexpr const char* kClosedPageMessage = platform::kClosedPageMessage.data();
// The globals that the shell's start scripts define in the windows that carry them, and the
// invoke function itself. A document that may not reach the shell gets each of them held as an
// empty property that no script can set, so that the start scripts, which run in every
// document of the main frame, define nothing, and the page cannot plant its own in their place
// to catch what the shell hands the app (launch paths, account status, control requests).
constexpr const char* kStartScriptGlobals[] = {"__krShellFlags",     "korrinDesktop",      "__krDesktopWindows",
                                               "__krDesktopControl", "__krDesktopAccount", "__krDesktopOpen",
                                               kFunction};

// Pages whose documents get no invoke function: those the shell opened for a page's window.open
// and told us of. The message can arrive after the new page's first (blank) document exists, whose
// window object the page's first real document may keep, so a document that has an opener is
// treated the same way from the start.
std::set<guint64> g_closed_pages;

class PageChannel;
// The page channel of each app document that may answer relays, by the document's context in the
// engine's C API.
std::unordered_map<JSGlobalContextRef, PageChannel*> g_answering;

bool has_opener(JSCValue* global) {
  JSCValue* opener = jsc_value_object_get_property(global, "opener");
  const bool present = opener && !jsc_value_is_null(opener) && !jsc_value_is_undefined(opener);
  if (opener) g_object_unref(opener);
  return present;
}

// The page-side helpers of one document (see invoke_glue.js), kept by each of its waiting calls.
class Helpers {
 public:
  Helpers(JSCValue* settle_json, JSCValue* allocate) : settle_json_(settle_json), allocate_(allocate) {}
  Helpers(const Helpers&) = delete;
  Helpers& operator=(const Helpers&) = delete;
  ~Helpers() {
    g_object_unref(settle_json_);
    g_object_unref(allocate_);
  }
  // (resolve, reject, text): resolves with the value of a JSON text, or rejects with the parse error.
  [[nodiscard]] JSCValue* settle_json() const { return settle_json_; }
  // (reject, size): a new Uint8Array, or undefined once the allocation's error has rejected the call.
  [[nodiscard]] JSCValue* allocate() const { return allocate_; }

 private:
  JSCValue* settle_json_;
  JSCValue* allocate_;
};

// A call waiting for its answer. It keeps the promise's settle functions, which keep their
// context alive: a document that has gone away meanwhile gets a settled promise nobody sees.
struct Pending {
  JSCValue* resolve = nullptr;
  JSCValue* reject = nullptr;
  std::shared_ptr<const Helpers> helpers;
};

void free_pending(Pending* p) {
  if (p->resolve) g_object_unref(p->resolve);
  if (p->reject) g_object_unref(p->reject);
  delete p;
}

// Calls a function of the page from outside its scripts, or from inside one of ours. The
// functions called this way catch what they run, so an exception can only be one of the
// engine's own (an exhausted stack, say); it is dropped here rather than left pending, where the
// next call of the API would find it and misbehave.
JSCValue* call_function(JSCValue* fn, std::initializer_list<JSCValue*> args) {
  JSCContext* ctx = jsc_value_get_context(fn);
  JSCValue* result = jsc_value_function_callv(fn, static_cast<guint>(args.size()), const_cast<JSCValue**>(args.begin()));
  if (jsc_context_get_exception(ctx) != nullptr) jsc_context_clear_exception(ctx);
  return result;
}

void call_and_drop(JSCValue* fn, std::initializer_list<JSCValue*> args) {
  if (JSCValue* result = call_function(fn, args)) g_object_unref(result);
}

// A JavaScript string of exactly these bytes (NULs included); the shell's texts are UTF-8, and
// anything else is shown with replacement characters rather than lost.
JSCValue* string_of(JSCContext* ctx, std::string_view text) {
  gchar* valid = g_utf8_validate_len(text.data(), static_cast<gssize>(text.size()), nullptr)
                     ? nullptr
                     : g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  // The engine copies the text into a string of its own, so valid text is lent, not copied.
  GBytes* bytes = valid ? g_bytes_new_take(valid, std::strlen(valid)) : g_bytes_new_static(text.data(), text.size());
  JSCValue* value = jsc_value_new_string_from_bytes(ctx, bytes);
  g_bytes_unref(bytes);
  return value;
}

void reject_with(Pending* p, std::string_view text) {
  JSCValue* value = string_of(jsc_value_get_context(p->reject), text);
  call_and_drop(p->reject, {value});
  g_object_unref(value);
}

// How a new array will be filled: whole at once (readied here), piece by piece as a stream
// brings it (readied by the stream just ahead of its bytes), or from a file by
// platform::fill_from_file (which readies each of its slices).
enum class Filling { AtOnce, AsItArrives, FromFile };

// A new Uint8Array of `size` bytes and its memory, made by the page's own constructor; none
// once the allocation's error (an array too large, say) has rejected the call.
JSCValue* new_bytes(Pending* p, std::uint64_t size, std::uint8_t** data, Filling filling = Filling::AtOnce) {
  JSCContext* ctx = jsc_value_get_context(p->resolve);
  JSCValue* length = jsc_value_new_number(ctx, static_cast<double>(size));
  JSCValue* array = call_function(p->helpers->allocate(), {p->reject, length});
  g_object_unref(length);
  if (array == nullptr || !jsc_value_is_typed_array(array)) {
    if (array) g_object_unref(array);
    return nullptr;
  }
  gsize count = 0;
  *data = static_cast<std::uint8_t*>(jsc_value_typed_array_get_data(array, &count));
  if (count != size || (*data == nullptr && size > 0)) {
    g_object_unref(array);
    reject_with(p, "the reply's bytes could not be read");
    return nullptr;
  }
  // Its pages faulted in together rather than one by one.
  if (filling == Filling::AtOnce) (void)platform::prepare_for_filling(*data, size);
  return array;
}

// Settles a call with the bytes of a file, which may have shrunk or grown since the shell looked
// at its size: the page gets what the read finds up to the file's end, or the system's text for a
// read that fails, never a part of the file passing for the whole.
void settle_with_file(Pending* p, int fd, std::uint64_t offset, std::uint64_t size) {
  // The array is allocated here and filled straight from the descriptor: JavaScriptCore does not
  // accept array buffers over memory it did not allocate.
  std::uint8_t* dest = nullptr;
  JSCValue* array = new_bytes(p, size, &dest, Filling::FromFile);
  if (array == nullptr) return;
  auto got = platform::fill_from_file(fd, dest, size, offset);
  std::expected<std::string, int> rest;
  if (got && *got == size) rest = platform::read_rest(fd, offset + size);
  const int error_number = !got ? got.error() : !rest ? rest.error() : 0;
  if (error_number != 0) {
    g_object_unref(array);
    return reject_with(p, platform::io_error_text(error_number));
  }
  if (*got < size || !rest->empty()) {
    const std::size_t total = *got + rest->size();
    std::uint8_t* into = nullptr;
    JSCValue* whole = new_bytes(p, total, &into);
    if (whole == nullptr) {
      g_object_unref(array);
      return;
    }
    if (*got > 0) std::memcpy(into, dest, *got);
    if (!rest->empty()) std::memcpy(into + *got, rest->data(), rest->size());
    g_object_unref(array);
    array = whole;
  }
  call_and_drop(p->resolve, {array});
  g_object_unref(array);
}

// Settles a call with the value of a JSON answer. The engine parses the text straight from its
// bytes, with no JavaScript string of the whole text made first: such a string would be copied
// twice more on its way in (to 16 bits when any character is outside ASCII), and then kept for the
// collector. The characters outside ASCII are written as escapes first (ascii_json.hpp), which
// keeps the engine's copies and its parse in 8 bits. A text that this way does not take (not
// UTF-8, or not JSON at all) goes the page's own way, through JSON.parse in the glue, which gives
// the page the same value or the same parse error as ever. `json` must be followed by a NUL, as
// the text of every received packet is.
void settle_with_json(Pending* p, std::string_view json) {
  JSCContext* ctx = jsc_value_get_context(p->resolve);
  const bool plain = wire::is_plain_ascii(json);
  const std::optional<std::string> escaped = plain ? std::nullopt : wire::escape_non_ascii(json);
  JSCValue* value = nullptr;
  if (plain || escaped) {
    value = jsc_value_new_from_json(ctx, escaped ? escaped->c_str() : json.data());
    if (jsc_context_get_exception(ctx) != nullptr) jsc_context_clear_exception(ctx);
  }
  if (value != nullptr) {
    call_and_drop(p->resolve, {value});
    g_object_unref(value);
    return;
  }
  JSCValue* text = string_of(ctx, json);
  call_and_drop(p->helpers->settle_json(), {p->resolve, p->reject, text});
  g_object_unref(text);
}

// Settles a call with its answer.
void answer(Pending* p, const wire::Answer& a, std::vector<platform::UniqueFd>& fds) {
  switch (a.kind) {
    case wire::Answer::Kind::Script:  // never answers: the channel handles them before
    case wire::Answer::Kind::Relay:
    case wire::Answer::Kind::StreamHead:
      return;
    case wire::Answer::Kind::StreamEnd:  // without its head
      return reject_with(p, "the reply's bytes could not be read");
    case wire::Answer::Kind::Error:
      return reject_with(p, a.text);
    case wire::Answer::Kind::Json:
      return settle_with_json(p, a.text);
    case wire::Answer::Kind::Bytes:
    case wire::Answer::Kind::BytesInFd: {
      if (a.kind == wire::Answer::Kind::BytesInFd) {
        if (fds.size() != 1) return reject_with(p, "the reply's bytes could not be read");
        return settle_with_file(p, fds.front().get(), a.offset, a.size);
      }
      std::uint8_t* dest = nullptr;
      JSCValue* array = new_bytes(p, a.text.size(), &dest);
      if (array == nullptr) return;
      if (!a.text.empty()) std::memcpy(dest, a.text.data(), a.text.size());
      call_and_drop(p->resolve, {array});
      g_object_unref(array);
      return;
    }
  }
}

// A streamed answer (wire::Answer::Kind::StreamHead) on its way into the page's array, which is
// allocated when the head arrives and filled straight from the stream as it becomes readable.
// The call settles once the stream has reached its end and the shell's end packet has come,
// whichever is later; the shell sends that packet only after the last byte.
class PageChannel;

struct Stream {
  PageChannel* channel = nullptr;
  std::uint64_t id = 0;
  Pending* pending = nullptr;  // owned
  platform::UniqueFd fd{-1};
  guint watch = 0;
  int status = 0;
  std::string headers;
  bool announced = false;  // the array has the announced length; otherwise it doubles as needed
  JSCValue* array = nullptr;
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
    if (array) g_object_unref(array);
    if (pending) free_pending(pending);
  }
};

// An answer without an announced length starts in an array this large.
constexpr std::uint64_t kFirstGuess = 64 * 1024;
// A large announced array is readied for filling a piece at a time, just ahead of the bytes, so
// that the work overlaps the download instead of holding it up before the first byte.
constexpr std::uint64_t kPreparePiece = platform::kPrepareAtLeast;
// Read from one stream in one turn of the main loop before the page's other tasks get theirs.
constexpr std::uint64_t kStreamBytesPerTurn = 32ULL << 20;

// One page's end of its invoke socket, asked of the web view when the page is created. Calls
// made before the socket arrives wait for it; when the socket fails every waiting call rejects.
class PageChannel {
 public:
  explicit PageChannel(WebKitWebPage* page);
  // Runs a script that the shell pushed, in the main frame's current document.
  void run_script(std::string_view script);
  // Hands a relayed control message to the current document's `__krDesktopControl`, which is
  // to answer it on the answer socket named `answer_key`; or answers at once on that socket that
  // nobody listens there.
  void relay(std::uint64_t relay_id, std::string_view session_id, std::string_view message_json,
             std::uint64_t answer_key);
  // Keeps an answer socket that the shell lent this page, under its key, until the shell closes
  // its end.
  void keep_answer_socket(std::uint64_t key, platform::UniqueFd socket);
  // When `ctx` is the current document and `argument` (the JSON text of a `kr_control_reply`)
  // names one of the relays handed to it, sends the text on that relay's answer socket: true,
  // and the call is answered. False for any other call, which goes to the shell.
  bool answer_relay(JSCContext* ctx, std::string_view argument);
  // The main frame's current document (its script context, and the same context in the
  // engine's C API), or none for one without the invoke function. A new document gets none of
  // the old one's relays.
  void set_document(JSCContext* ctx, JSGlobalContextRef global);
  PageChannel(const PageChannel&) = delete;
  PageChannel& operator=(const PageChannel&) = delete;
  ~PageChannel();

  static PageChannel* of(WebKitWebPage* page) {
    return static_cast<PageChannel*>(g_object_get_data(G_OBJECT(page), kChannelKey));
  }
  // Takes `p` and sends its call, `id` being the one `message` carries.
  void call(Pending* p, std::uint64_t id, std::string_view message, std::vector<platform::UniqueFd> fds);
  std::uint64_t next_id() { return ++last_id_; }

 private:
  static constexpr const char* kChannelKey = "korrin-invoke-channel";

  // One answer socket: the page's end of a pair whose other end the shell lends to one relay at
  // a time (platform/app/relay_answers.hpp).
  struct AnswerSocket {
    PageChannel* channel;
    std::uint64_t key;
    platform::UniqueFd socket;
    guint watch = 0;  // for the shell's end closing
    // Answers that the socket had no room for yet, and the watch that sends them once it has.
    wire::Outbox outbox;
    guint write_watch = 0;
    AnswerSocket(PageChannel* c, std::uint64_t k, platform::UniqueFd fd) : channel(c), key(k), socket(std::move(fd)) {}
    AnswerSocket(const AnswerSocket&) = delete;
    AnswerSocket& operator=(const AnswerSocket&) = delete;
    ~AnswerSocket() {
      if (watch) g_source_remove(watch);
      if (write_watch) g_source_remove(write_watch);
    }
  };
  static gboolean on_answer_socket_closed(gint, GIOCondition, gpointer data);
  static gboolean on_answer_socket_writable(gint, GIOCondition, gpointer data);
  void send_relay_answer(std::uint64_t key, std::uint64_t relay_id, std::string_view text);
  // The current document's `__krDesktopControl`, once it is a function.
  JSObjectRef control_listener();
  // The function that the listener gets with each relay to answer it with: one for each
  // document, made in its context.
  JSObjectRef answer_function();
  static JSValueRef on_answer_called(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                                     JSValueRef*);

  static void on_connected(GObject* source, GAsyncResult* result, gpointer);
  static gboolean on_readable(gint fd, GIOCondition, gpointer data);
  static gboolean on_stream_readable(gint fd, GIOCondition, gpointer data);
  // Takes `p`: its answer's head has come with the stream of its bytes.
  void start_stream(Pending* p, const wire::Answer& head, std::vector<platform::UniqueFd>& fds);
  // The end packet, or a rejection, of a streamed answer.
  void end_stream(std::unique_ptr<Stream>& stream, const wire::Answer& end);
  // Reads what the stream holds now; false once the stream has settled or failed (and is gone).
  bool read_stream(Stream& stream);
  [[nodiscard]] bool grow(Stream& stream);
  static void prepare_ahead(Stream& stream);
  void settle_stream(std::uint64_t id);
  void drop_stream(std::uint64_t id, std::string_view why);
  static gboolean on_writable(gint fd, GIOCondition, gpointer data);
  void connected(platform::UniqueFd socket);
  // Follows up a send or a flush: waits for room on the socket, or fails the channel.
  void sent(wire::SendResult result);
  void fail(const char* why);

  JSCContext* document_ = nullptr;  // a reference to the main frame's current document
  // The same document's context in the engine's C API, retained: a relay is one call into the
  // page, made there without the GObject wrapper that the GLib API makes of every value.
  JSGlobalContextRef document_global_ = nullptr;
  // `document_`'s `__krDesktopControl`, protected from the collector, once found. The bridge
  // defines it once per document, neither writable nor configurable, so the function found
  // first stays the one.
  JSObjectRef control_ = nullptr;
  // `document_`'s answer function, protected, once made.
  JSObjectRef answer_ = nullptr;
  // The relays handed to `document_`, by relay id: the key of the answer socket of each.
  std::unordered_map<std::uint64_t, std::uint64_t> relays_;
  // The answer sockets of this page, by key, for as long as the shell keeps their ends.
  std::unordered_map<std::uint64_t, std::unique_ptr<AnswerSocket>> answer_sockets_;
  std::unordered_map<std::uint64_t, Pending*> pending_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Stream>> streams_;
  std::uint64_t last_id_ = 0;
  platform::UniqueFd socket_{-1};  // -1 until the shell's answer brings it, and again once it fails
  const char* failure_ = nullptr;   // set once the socket has failed
  wire::Outbox outbox_;             // also holds the calls made before the socket arrived
  guint read_watch_ = 0;
  guint write_watch_ = 0;
};

PageChannel::PageChannel(WebKitWebPage* page) {
  g_object_set_data_full(G_OBJECT(page), kChannelKey, this, [](gpointer c) { delete static_cast<PageChannel*>(c); });
  // The pending request keeps the page alive, so the answer always finds its channel.
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(kConnectMessage, nullptr), nullptr, on_connected,
                                       nullptr);
}

PageChannel::~PageChannel() {
  // The page's documents are gone: their calls are dropped unsettled, and their streams closed,
  // which stops the shell's transfers. Nothing of the page's runs from here on.
  streams_.clear();
  set_document(nullptr, nullptr);
  if (read_watch_) g_source_remove(read_watch_);
  if (write_watch_) g_source_remove(write_watch_);
  for (auto& [id, p] : pending_) free_pending(p);
}

void PageChannel::on_connected(GObject* source, GAsyncResult* result, gpointer) {
  auto* page = WEBKIT_WEB_PAGE(source);
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(page, result, nullptr);
  PageChannel* self = of(page);
  GUnixFDList* fds = reply ? webkit_user_message_get_fd_list(reply) : nullptr;
  const int fd = fds && g_unix_fd_list_get_length(fds) == 1 ? g_unix_fd_list_get(fds, 0, nullptr) : -1;
  if (reply) g_object_unref(reply);
  if (!self) {
    if (fd >= 0) ::close(fd);
    return;
  }
  if (fd < 0) return self->fail("the shell could not be reached");
  self->connected(platform::UniqueFd(fd));
}

void PageChannel::connected(platform::UniqueFd socket) {
  socket_ = std::move(socket);
  read_watch_ = g_unix_fd_add(socket_.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_readable, this);
  sent(outbox_.flush(socket_.get()));
}

void PageChannel::call(Pending* p, std::uint64_t id, std::string_view message, std::vector<platform::UniqueFd> fds) {
  if (failure_) {
    reject_with(p, failure_);
    free_pending(p);
    return;
  }
  pending_.emplace(id, p);
  if (socket_.get() < 0) {
    if (!outbox_.hold(message, std::move(fds))) fail("the call could not be sent");
    return;
  }
  sent(outbox_.send(socket_.get(), message, std::move(fds)));
}

void PageChannel::sent(wire::SendResult result) {
  switch (result) {
    case wire::SendResult::Sent:
      return;
    case wire::SendResult::WouldBlock:
      if (!write_watch_) write_watch_ = g_unix_fd_add(socket_.get(), G_IO_OUT, on_writable, this);
      return;
    case wire::SendResult::Failed:
      return fail("the call could not be sent");
  }
}

gboolean PageChannel::on_writable(gint fd, GIOCondition, gpointer data) {
  auto* self = static_cast<PageChannel*>(data);
  const auto result = self->outbox_.flush(fd);
  if (result == wire::SendResult::WouldBlock) return G_SOURCE_CONTINUE;
  self->write_watch_ = 0;
  if (result == wire::SendResult::Failed) self->fail("the call could not be sent");
  return G_SOURCE_REMOVE;
}

gboolean PageChannel::on_readable(gint fd, GIOCondition, gpointer data) {
  auto* self = static_cast<PageChannel*>(data);
  for (;;) {
    auto packet = wire::receive(fd);
    if (!packet) {
      self->read_watch_ = 0;
      self->fail("the call was not answered");
      return G_SOURCE_REMOVE;
    }
    if (!*packet) return G_SOURCE_CONTINUE;
    auto a = wire::decode_answer((*packet)->data);
    if (!a) continue;
    if (a->kind == wire::Answer::Kind::Script) {
      self->run_script(a->text);
      continue;
    }
    if (a->kind == wire::Answer::Kind::Relay) {
      // The socket is the page's, whichever document is shown: kept before anything else.
      if (auto& fds = (*packet)->fds; !fds.empty()) self->keep_answer_socket(a->offset, std::move(fds.back()));
      self->relay(a->id, a->text.substr(0, a->size), a->text.substr(a->size), a->offset);
      continue;
    }
    if (const auto streaming = self->streams_.find(a->id); streaming != self->streams_.end()) {
      self->end_stream(streaming->second, *a);
      continue;
    }
    const auto found = self->pending_.find(a->id);
    if (found == self->pending_.end()) continue;
    Pending* p = found->second;
    self->pending_.erase(found);
    if (a->kind == wire::Answer::Kind::StreamHead) {
      self->start_stream(p, *a, (*packet)->fds);
      continue;
    }
    answer(p, *a, (*packet)->fds);
    free_pending(p);
  }
}

void PageChannel::set_document(JSCContext* ctx, JSGlobalContextRef global) {
  if (ctx == document_) return;
  // Those relays are left to their time-out: a reloaded page cannot answer them.
  relays_.clear();
  if (control_) JSValueUnprotect(document_global_, std::exchange(control_, nullptr));
  if (answer_) JSValueUnprotect(document_global_, std::exchange(answer_, nullptr));
  if (document_global_) {
    g_answering.erase(document_global_);
    JSGlobalContextRelease(std::exchange(document_global_, nullptr));
  }
  if (document_) g_object_unref(document_);
  document_ = ctx ? JSC_CONTEXT(g_object_ref(ctx)) : nullptr;
  document_global_ = ctx && global ? JSGlobalContextRetain(global) : nullptr;
  if (document_global_) g_answering.insert_or_assign(document_global_, this);
  // A document that has gone no longer waits for its answers' bytes: closing their streams stops
  // the shell's transfers instead of filling arrays that nobody will see.
  std::vector<std::uint64_t> gone;
  for (const auto& [id, stream] : streams_)
    if (jsc_value_get_context(stream->pending->resolve) != ctx) gone.push_back(id);
  for (const std::uint64_t id : gone) drop_stream(id, "the page has gone");
}

void PageChannel::start_stream(Pending* p, const wire::Answer& head, std::vector<platform::UniqueFd>& fds) {
  auto stream = std::make_unique<Stream>();
  stream->channel = this;
  stream->id = head.id;
  stream->pending = p;
  if (document_ == nullptr || jsc_value_get_context(p->resolve) != document_) {
    reject_with(p, "the page has gone");
    return;  // the stream closes with it, which ends the shell's transfer
  }
  if (fds.size() != 1) return reject_with(p, "the reply's bytes could not be read");
  stream->fd = std::move(fds.front());
  const int flags = ::fcntl(stream->fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(stream->fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return reject_with(p, "the reply's bytes could not be read");
  stream->status = static_cast<int>(head.offset);
  stream->headers.assign(head.text);
  stream->announced = head.size != wire::kUnknownLength;
  stream->capacity = stream->announced ? head.size : kFirstGuess;
  // An array that may grow is readied whole each time, since its growth copies into it at once.
  stream->array = new_bytes(p, stream->capacity, &stream->data,
                            stream->announced ? Filling::AsItArrives : Filling::AtOnce);
  if (stream->array == nullptr) return;  // rejected with the allocation's error
  if (!stream->announced) stream->prepared = stream->capacity;
  stream->watch = g_unix_fd_add(stream->fd.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                on_stream_readable, stream.get());
  streams_.emplace(head.id, std::move(stream));
}

gboolean PageChannel::on_stream_readable(gint, GIOCondition, gpointer data) {
  auto* stream = static_cast<Stream*>(data);
  if (stream->channel->read_stream(*stream)) return G_SOURCE_CONTINUE;
  return G_SOURCE_REMOVE;
}

bool PageChannel::grow(Stream& stream) {
  std::uint8_t* into = nullptr;
  const std::uint64_t bigger = std::max(stream.capacity * 2, kFirstGuess);
  JSCValue* array = new_bytes(stream.pending, bigger, &into);
  if (array == nullptr) return false;
  if (stream.got > 0) std::memcpy(into, stream.data, stream.got);
  g_object_unref(stream.array);
  stream.array = array;
  stream.data = into;
  stream.capacity = bigger;
  stream.prepared = bigger;
  return true;
}

void PageChannel::prepare_ahead(Stream& stream) {
  if (stream.got < stream.prepared) return;
  // The rest in one go once less than two pieces remain, so that no short tail is left to fault.
  const std::uint64_t left = stream.capacity - stream.prepared;
  const std::uint64_t piece = left < 2 * kPreparePiece ? left : kPreparePiece;
  (void)platform::prepare_for_filling(stream.data + stream.prepared, piece);
  stream.prepared += piece;
}

bool PageChannel::read_stream(Stream& stream) {
  const std::uint64_t id = stream.id;
  std::uint64_t this_turn = 0;
  while (this_turn < kStreamBytesPerTurn) {
    if (stream.got == stream.capacity && !stream.announced && !grow(stream)) {
      stream.watch = 0;
      drop_stream(id, {});  // rejected with the allocation's error
      return false;
    }
    prepare_ahead(stream);
    // Room for the stream's end when the array is full: a byte more than announced is a fault.
    std::uint8_t spare;
    const bool full = stream.got == stream.capacity;
    const std::uint64_t room = std::min(stream.capacity, std::max(stream.prepared, stream.got + 1)) - stream.got;
    const ssize_t n = full ? ::read(stream.fd.get(), &spare, 1) : ::read(stream.fd.get(), stream.data + stream.got, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0 || (n > 0 && full)) {
      stream.watch = 0;
      drop_stream(id, "the reply's bytes could not be read");
      return false;
    }
    if (n == 0) {
      stream.watch = 0;
      stream.drained = true;
      (void)stream.fd.close();
      settle_stream(id);
      return false;
    }
    stream.got += static_cast<std::uint64_t>(n);
    this_turn += static_cast<std::uint64_t>(n);
  }
  return true;
}

void PageChannel::end_stream(std::unique_ptr<Stream>& stream, const wire::Answer& end) {
  if (end.kind == wire::Answer::Kind::Error) {
    const std::string why(end.text);
    return drop_stream(stream->id, why);
  }
  if (end.kind != wire::Answer::Kind::StreamEnd || stream->total)
    return drop_stream(stream->id, "the reply's bytes could not be read");
  stream->total = end.size;
  settle_stream(stream->id);
}

void PageChannel::settle_stream(std::uint64_t id) {
  const auto found = streams_.find(id);
  if (found == streams_.end() || !found->second->drained || !found->second->total) return;
  std::unique_ptr<Stream> stream = std::move(found->second);
  streams_.erase(found);
  Pending* p = stream->pending;
  if (*stream->total != stream->got) return reject_with(p, "the reply's bytes could not be read");
  if (stream->got != stream->capacity) {
    // The page's array is its own and holds nothing but the body: an array grown past the body
    // is cut to it.
    std::uint8_t* into = nullptr;
    JSCValue* exact = new_bytes(p, stream->got, &into);
    if (exact == nullptr) return;
    if (stream->got > 0) std::memcpy(into, stream->data, stream->got);
    g_object_unref(stream->array);
    stream->array = exact;
  }
  JSCContext* ctx = jsc_value_get_context(p->resolve);
  JSCValue* reply = jsc_value_new_object(ctx, nullptr, nullptr);
  JSCValue* status = jsc_value_new_number(ctx, stream->status);
  JSCValue* headers = string_of(ctx, stream->headers);
  // Own data properties, defined rather than set, so that no setter of the page's prototypes runs.
  const auto flags = static_cast<JSCValuePropertyFlags>(JSC_VALUE_PROPERTY_CONFIGURABLE | JSC_VALUE_PROPERTY_ENUMERABLE |
                                                        JSC_VALUE_PROPERTY_WRITABLE);
  jsc_value_object_define_property_data(reply, "status", flags, status);
  jsc_value_object_define_property_data(reply, "headers", flags, headers);
  jsc_value_object_define_property_data(reply, "body", flags, stream->array);
  call_and_drop(p->resolve, {reply});
  for (JSCValue* v : {reply, status, headers}) g_object_unref(v);
}

void PageChannel::drop_stream(std::uint64_t id, std::string_view why) {
  const auto found = streams_.find(id);
  if (found == streams_.end()) return;
  std::unique_ptr<Stream> stream = std::move(found->second);
  streams_.erase(found);
  if (!why.empty()) reject_with(stream->pending, why);
}

void PageChannel::run_script(std::string_view script) {
  if (document_ == nullptr) return;
  // Like a script that WebKit evaluates for the shell: its value and any exception are dropped.
  JSCValue* result = jsc_context_evaluate(document_, script.data(), static_cast<gssize>(script.size()));
  if (result) g_object_unref(result);
  jsc_context_clear_exception(document_);
}

void PageChannel::keep_answer_socket(std::uint64_t key, platform::UniqueFd socket) {
  auto kept = std::make_unique<AnswerSocket>(this, key, std::move(socket));
  kept->watch = g_unix_fd_add(kept->socket.get(), static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR),
                              on_answer_socket_closed, kept.get());
  answer_sockets_.insert_or_assign(key, std::move(kept));
}

gboolean PageChannel::on_answer_socket_closed(gint, GIOCondition, gpointer data) {
  auto* closed = static_cast<AnswerSocket*>(data);
  closed->watch = 0;  // removed by returning so
  closed->channel->answer_sockets_.erase(closed->key);
  return G_SOURCE_REMOVE;
}

// Sends a document's answer to a relay as one packet on its answer socket; the request thread
// judges it. A socket that has no room now (late answers to earlier relays fill it while no relay
// reads it) keeps the answer in its outbox until the relay that waits there has read them. An
// answer that cannot go at all (no memory file for a long one) goes as a refusal, which fails its
// relay at once; a socket that fails even so has lost its shell end, and with it the relay.
void PageChannel::send_relay_answer(std::uint64_t key, std::uint64_t relay_id, std::string_view text) {
  const auto found = answer_sockets_.find(key);
  if (found == answer_sockets_.end()) return;
  AnswerSocket& answer = *found->second;
  auto sent = answer.outbox.send(answer.socket.get(), wire::relay_answer_packet(relay_id, text), {});
  if (sent == wire::SendResult::Failed)
    sent = answer.outbox.send(answer.socket.get(),
                              wire::relay_refusal_packet(relay_id, "the answer could not be sent"), {});
  if (sent == wire::SendResult::WouldBlock && answer.write_watch == 0)
    answer.write_watch = g_unix_fd_add(answer.socket.get(), G_IO_OUT, on_answer_socket_writable, &answer);
}

gboolean PageChannel::on_answer_socket_writable(gint fd, GIOCondition, gpointer data) {
  auto* answer = static_cast<AnswerSocket*>(data);
  if (answer->outbox.flush(fd) == wire::SendResult::WouldBlock) return G_SOURCE_CONTINUE;
  answer->write_watch = 0;  // removed by returning so
  return G_SOURCE_REMOVE;
}

JSObjectRef PageChannel::answer_function() {
  if (answer_ != nullptr) return answer_;
  answer_ = JSObjectMakeFunctionWithCallback(document_global_, nullptr, on_answer_called);
  JSValueProtect(document_global_, answer_);
  return answer_;
}

// answer(text): `text` is the JSON text of a `kr_control_reply` argument. Whatever it holds, the
// function does nothing unless it runs in the document shown now and names one of its relays; an
// answer function kept from an earlier document finds no channel under its context.
JSValueRef PageChannel::on_answer_called(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                         const JSValueRef argv[], JSValueRef*) {
  const auto found = g_answering.find(JSContextGetGlobalContext(ctx));
  if (found == g_answering.end() || argc < 1 || !JSValueIsString(ctx, argv[0])) return JSValueMakeUndefined(ctx);
  PageChannel* channel = found->second;
  JSStringRef string = JSValueToStringCopy(ctx, argv[0], nullptr);
  if (string == nullptr) return JSValueMakeUndefined(ctx);
  std::string text(JSStringGetMaximumUTF8CStringSize(string), '\0');
  const std::size_t written = JSStringGetUTF8CString(string, text.data(), text.size());
  text.resize(written > 0 ? written - 1 : 0);  // without the NUL it ends with
  JSStringRelease(string);
  (void)channel->answer_relay(channel->document_, text);
  return JSValueMakeUndefined(ctx);
}

JSObjectRef PageChannel::control_listener() {
  if (control_ != nullptr) return control_;
  JSStringRef name = JSStringCreateWithUTF8CString(kControlGlobal);
  JSValueRef found = JSObjectGetProperty(document_global_, JSContextGetGlobalObject(document_global_), name, nullptr);
  JSStringRelease(name);
  if (found == nullptr || !JSValueIsObject(document_global_, found)) return nullptr;
  JSObjectRef function = JSValueToObject(document_global_, found, nullptr);
  if (function == nullptr || !JSObjectIsFunction(document_global_, function)) return nullptr;
  JSValueProtect(document_global_, function);
  return control_ = function;
}

// A JavaScript string of a text of the shell's (JSON text, a session id: UTF-8 without NULs);
// anything else is shown with replacement characters rather than lost.
JSValueRef string_value(JSGlobalContextRef ctx, std::string_view text) {
  gchar* valid = g_utf8_validate_len(text.data(), static_cast<gssize>(text.size()), nullptr)
                     ? g_strndup(text.data(), text.size())
                     : g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  JSStringRef string = JSStringCreateWithUTF8CString(valid);
  g_free(valid);
  JSValueRef value = JSValueMakeString(ctx, string);
  JSStringRelease(string);
  return value;
}

void PageChannel::relay(std::uint64_t relay_id, std::string_view session_id, std::string_view message_json,
                        std::uint64_t answer_key) {
  // A document that may not call commands never gets a relay: its request waits out its time.
  if (document_global_ == nullptr) return;
  JSObjectRef listener = control_listener();
  if (listener == nullptr) {
    // As the shell's own script does when the page has no bridge to listen.
    send_relay_answer(answer_key, relay_id,
                      "{\"id\":" + std::to_string(relay_id) + ",\"answer\":null,\"missing\":true}");
    return;
  }
  // Held for the call: the listener may replace the document, and with it these references.
  JSGlobalContextRef ctx = JSGlobalContextRetain(document_global_);
  JSValueProtect(ctx, listener);
  // Kept before the page runs: its listener may answer at once.
  relays_.insert_or_assign(relay_id, answer_key);
  // The values live on this stack, where the collector finds them.
  JSObjectRef session = JSObjectMake(ctx, nullptr, nullptr);
  JSStringRef id_name = JSStringCreateWithUTF8CString("id");
  JSObjectSetProperty(ctx, session, id_name, string_value(ctx, session_id), kJSPropertyAttributeNone, nullptr);
  JSStringRelease(id_name);
  // The message as its text, which the page's bridge parses: data, never a script to compile. The
  // answer comes back through the answer function, which sends it on at once: no promise, and none
  // of the invoke function's checks of a call that the shell would judge.
  const JSValueRef args[] = {JSValueMakeNumber(ctx, static_cast<double>(relay_id)), string_value(ctx, message_json),
                             session, answer_function()};
  // An exception is the listener's own, caught by the engine and dropped here.
  JSValueRef exception = nullptr;
  (void)JSObjectCallAsFunction(ctx, listener, nullptr, std::size(args), args, &exception);
  JSValueUnprotect(ctx, listener);
  JSGlobalContextRelease(ctx);
}

// The relay id that a `kr_control_reply` argument names, when it names one that can be open: the
// page's bridge writes `{"id":N,...}` first, read here without parsing the rest; any other text
// is parsed as the page's language reads it.
std::optional<std::uint64_t> reply_id_of(JSCContext* ctx, std::string_view argument) {
  if (const auto head = wire::relay_reply_head(argument);
      head && (head->rest.starts_with(',') || head->rest.starts_with('}')))
    return head->id;
  const std::string text(argument);
  JSCValue* parsed = jsc_value_new_from_json(ctx, text.c_str());
  if (jsc_context_get_exception(ctx) != nullptr) jsc_context_clear_exception(ctx);
  std::optional<std::uint64_t> found;
  if (parsed != nullptr && jsc_value_is_object(parsed)) {
    JSCValue* id = jsc_value_object_get_property(parsed, "id");
    if (id != nullptr && jsc_value_is_number(id)) {
      const double value = jsc_value_to_double(id);
      // Whole numbers that a relay id can be; JSON.stringify writes any other number in a way
      // the shell's reader refuses as an id.
      if (value >= 0 && value < 9007199254740992.0 && value == static_cast<double>(static_cast<std::uint64_t>(value)))
        found = static_cast<std::uint64_t>(value);
    }
    if (id) g_object_unref(id);
  }
  if (parsed) g_object_unref(parsed);
  return found;
}

bool PageChannel::answer_relay(JSCContext* ctx, std::string_view argument) {
  if (relays_.empty() || ctx != document_) return false;
  const auto id = reply_id_of(ctx, argument);
  if (!id) return false;
  auto found = relays_.find(*id);
  if (found == relays_.end()) return false;
  const std::uint64_t key = found->second;
  relays_.erase(found);
  send_relay_answer(key, *id, argument);
  return true;
}

// Every waiting call rejects, and so does every later one: the page's way to the shell is gone.
void PageChannel::fail(const char* why) {
  if (failure_) return;
  failure_ = why;
  outbox_.clear();
  if (read_watch_) g_source_remove(std::exchange(read_watch_, 0));
  if (write_watch_) g_source_remove(std::exchange(write_watch_, 0));
  (void)socket_.close();
  auto pending = std::move(pending_);
  for (auto& [id, p] : pending) {
    reject_with(p, why);
    free_pending(p);
  }
  auto streams = std::move(streams_);
  for (auto& [id, stream] : streams) reject_with(stream->pending, why);
}

// The page side of the invoke function (invoke_glue.js), evaluated in each of the app's documents
// before any page script runs, so that the intrinsics it keeps are the engine's own.
std::string_view glue() {
  const auto& text = korrin_desktop::embedded::webext_invoke_glue_js;
  return {reinterpret_cast<const char*>(text.data()), text.size()};
}

// One document's invoke function: the page it sends through and the helpers of its answers.
struct Document {
  WebKitWebPage* page;  // weak: cleared when the page goes
  std::shared_ptr<const Helpers> helpers;
};

void free_document(gpointer data) {
  auto* doc = static_cast<Document*>(data);
  if (doc->page) g_object_remove_weak_pointer(G_OBJECT(doc->page), reinterpret_cast<gpointer*>(&doc->page));
  delete doc;
}

// Bytes of a typed array or array buffer, or none for any other value. A detached buffer has no
// bytes, whatever size its view once had.
bool bytes_of(JSCValue* value, const std::uint8_t** data, std::size_t* size) {
  gsize length = 0;
  if (jsc_value_is_typed_array(value)) {
    *data = static_cast<const std::uint8_t*>(jsc_value_typed_array_get_data(value, nullptr));
    *size = *data ? jsc_value_typed_array_get_size(value) : 0;
    return true;
  }
  if (jsc_value_is_array_buffer(value)) {
    *data = static_cast<const std::uint8_t*>(jsc_value_array_buffer_get_data(value, &length));
    *size = *data ? length : 0;
    return true;
  }
  return false;
}

// The headers that the glue framed, as views into its bytes; false when the frame is broken.
bool read_headers(JSCValue* buffer, JSCValue* length, std::vector<std::pair<std::string_view, std::string_view>>& out) {
  if (jsc_value_is_null(buffer)) return true;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  if (!jsc_value_is_typed_array(buffer) || !bytes_of(buffer, &data, &size) || !jsc_value_is_number(length)) return false;
  const double used = jsc_value_to_double(length);
  if (!(used >= 0 && used <= static_cast<double>(size))) return false;
  std::string_view rest(reinterpret_cast<const char*>(data), static_cast<std::size_t>(used));
  auto text = [&rest](std::string_view& value) {
    if (rest.size() < 4) return false;
    const auto* b = reinterpret_cast<const std::uint8_t*>(rest.data());
    const std::uint32_t n = b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t{b[3]} << 24);
    if (rest.size() - 4 < n) return false;
    value = rest.substr(4, n);
    rest.remove_prefix(4 + std::size_t{n});
    return true;
  };
  while (!rest.empty()) {
    std::string_view name, value;
    if (!text(name) || !text(value)) return false;
    out.emplace_back(name, value);
  }
  return true;
}

// Whether the script context running now is that of the document shown in the page's main
// frame. A function kept from an earlier document (by a popup or a frame of the same origin)
// runs in that document's context and reaches nothing; a document shown again from the
// back-forward cache is the one shown again.
bool is_shown_document(WebKitWebPage* page, JSCContext* running) {
  // Deprecated with the rest of this API in favour of WebKit's newer one; 4.1 has no other way.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* main = webkit_web_page_get_main_frame(page);
  G_GNUC_END_IGNORE_DEPRECATIONS
  JSCContext* shown = main ? webkit_frame_get_js_context(main) : nullptr;
  const bool same = shown != nullptr && shown == running;
  if (shown) g_object_unref(shown);
  return same;
}

// The native half of the invoke function, called only by the glue:
// (resolve, reject, command, header bytes or null, their length, bytes or null, JSON text or null).
JSCValue* send(GPtrArray* args, gpointer data) {
  auto* doc = static_cast<Document*>(data);
  JSCContext* ctx = jsc_context_get_current();
  auto at = [args](guint i) { return static_cast<JSCValue*>(args->pdata[i]); };
  if (args->len != 7 || !jsc_value_is_function(at(0)) || !jsc_value_is_function(at(1)) || !jsc_value_is_string(at(2)))
    return jsc_value_new_undefined(ctx);
  auto* p = new Pending{.resolve = JSC_VALUE(g_object_ref(at(0))), .reject = JSC_VALUE(g_object_ref(at(1))),
                        .helpers = doc->helpers};
  // The glue let through only names without NULs and unpaired surrogates: the C text is whole.
  gchar* name = jsc_value_to_string(at(2));
  const std::string_view name_view = name ? name : "";
  auto refuse = [&](std::string_view why) {
    reject_with(p, why);
    free_pending(p);
    g_free(name);
    return jsc_value_new_undefined(ctx);
  };
  PageChannel* channel = doc->page ? PageChannel::of(doc->page) : nullptr;
  if (!channel) return refuse("the page has gone");
  if (!is_shown_document(doc->page, ctx)) return refuse("Command " + std::string(name_view) + " not found");

  wire::Call call{.id = channel->next_id(), .name = name_view};
  if (!read_headers(at(3), at(4), call.headers)) return refuse("the call's headers could not be read");
  std::vector<platform::UniqueFd> fds;
  gchar* json = nullptr;
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  if (bytes_of(at(5), &bytes, &size)) {
    const std::string_view view(reinterpret_cast<const char*>(bytes), size);
    if (size <= wire::kInlineBytes) {
      call.kind = wire::Call::Body::Bytes;
      call.body = view;
    } else {
      platform::UniqueFd fd = wire::sealed_memory_file("korrin-invoke", view);
      if (fd.get() < 0) return refuse("the bytes could not be sent");
      fds.push_back(std::move(fd));
      call.kind = wire::Call::Body::BytesInFd;
      call.body_size = size;
    }
  } else if (jsc_value_is_string(at(6))) {
    // JSON texts escape every control character and unpaired surrogate: the C text is whole.
    json = jsc_value_to_string(at(6));
    call.body = json ? json : "null";
  } else {
    call.body = "{}";
  }
  // An answer to a relay handed to this document goes straight to its request thread; the page
  // learns nothing from the shell about it, so the call answers null here, as the shell would.
  if (call.kind == wire::Call::Body::Json && name_view == kControlReply && channel->answer_relay(ctx, call.body)) {
    g_free(json);
    g_free(name);
    JSCValue* null = jsc_value_new_null(ctx);
    call_and_drop(p->resolve, {null});
    g_object_unref(null);
    free_pending(p);
    return jsc_value_new_undefined(ctx);
  }
  std::string message = wire::encode(call);
  g_free(json);
  if (message.size() > wire::kMaxMessage) {
    message.clear();
    return refuse("the call is too large to send");
  }
  const std::uint64_t id = call.id;
  g_free(name);
  channel->call(p, id, message, std::move(fds));
  return jsc_value_new_undefined(ctx);
}

// Gives the document its invoke function; false when the glue could not be set up.
bool define_invoke(JSCContext* ctx, JSCValue* global, WebKitWebPage* page) {
  const std::string_view text = glue();
  JSCValue* factory = jsc_context_evaluate(ctx, text.data(), static_cast<gssize>(text.size()));
  if (jsc_context_get_exception(ctx) != nullptr) jsc_context_clear_exception(ctx);
  if (factory == nullptr || !jsc_value_is_function(factory)) {
    if (factory) g_object_unref(factory);
    return false;
  }
  auto* doc = new Document{page, nullptr};
  g_object_add_weak_pointer(G_OBJECT(page), reinterpret_cast<gpointer*>(&doc->page));
  JSCValue* native = jsc_value_new_function_variadic(ctx, nullptr, G_CALLBACK(send), doc, free_document, JSC_TYPE_VALUE);
  JSCValue* made = call_function(factory, {native});
  g_object_unref(native);
  g_object_unref(factory);
  if (made == nullptr || !jsc_value_is_object(made)) {
    if (made) g_object_unref(made);
    return false;
  }
  JSCValue* fn = jsc_value_object_get_property(made, "invoke");
  JSCValue* settle_json = jsc_value_object_get_property(made, "settleJson");
  JSCValue* allocate = jsc_value_object_get_property(made, "allocate");
  g_object_unref(made);
  if (!fn || !settle_json || !allocate) {
    for (JSCValue* v : {fn, settle_json, allocate})
      if (v) g_object_unref(v);
    return false;
  }
  doc->helpers = std::make_shared<const Helpers>(settle_json, allocate);
  // Not writable, not enumerable, not configurable: page scripts cannot replace or remove it.
  jsc_value_object_define_property_data(global, kFunction, static_cast<JSCValuePropertyFlags>(0), fn);
  g_object_unref(fn);
  return true;
}

void hold_empty(JSCContext* ctx, JSCValue* global) {
  for (const char* name : kStartScriptGlobals) {
    JSCValue* undefined = jsc_value_new_undefined(ctx);
    jsc_value_object_define_property_data(global, name, static_cast<JSCValuePropertyFlags>(0), undefined);
    g_object_unref(undefined);
  }
  if (jsc_context_get_exception(ctx) != nullptr) jsc_context_clear_exception(ctx);
}

// The document's origin as WebKit holds it for its security checks: what an about:blank or
// about:srcdoc took from its maker, the origin a blob: URL was made in, an opaque one for data:.
bool is_app_document(WebKitWebPage* page) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitDOMDocument* document = webkit_web_page_get_dom_document(page);
  gchar* origin = document ? webkit_dom_document_get_origin(document) : nullptr;
  G_GNUC_END_IGNORE_DEPRECATIONS
  const bool own = origin != nullptr && std::string_view(origin) == kAppOrigin;
  g_free(origin);
  return own;
}

// A document of another origin in a popup of the app's windows would hold the app's window as
// its opener: it could take that window to about:blank or reload the app in it, and find it by
// name. Setting the Window's opener to null disowns the opener in the engine itself (a property
// defined over it would only hide it), so the opening window is no longer this page's to reach.
void disown_opener(JSCContext* ctx, JSCValue* global) {
  if (!has_opener(global)) return;
  JSCValue* null = jsc_value_new_null(ctx);
  jsc_value_object_set_property(global, "opener", null);
  g_object_unref(null);
  if (jsc_context_get_exception(ctx) != nullptr) jsc_context_clear_exception(ctx);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  // Frames inside the page never get the function: only the top document speaks for the window.
  if (!webkit_frame_is_main_frame(frame)) return;
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* global = jsc_context_get_global_object(ctx);
  PageChannel* channel = PageChannel::of(page);
  const bool own = is_app_document(page);
  if (!own) disown_opener(ctx, global);
  const bool may_call = channel != nullptr && !g_closed_pages.contains(webkit_web_page_get_id(page)) &&
                        !has_opener(global) && own;
  const bool defined = may_call && define_invoke(ctx, global, page);
  if (!defined) hold_empty(ctx, global);
  // Scripts that the shell pushes run only in the app's own documents, where its calls come from.
  // Deprecated with the rest of this API; the relay's one call is made in the C API with it.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSGlobalContextRef global_ref = defined ? webkit_frame_get_javascript_context_for_script_world(frame, world) : nullptr;
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (channel) channel->set_document(defined ? ctx : nullptr, global_ref);
  g_object_unref(global);
  g_object_unref(ctx);
}

gboolean on_page_message(WebKitWebPage*, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kClosedPageMessage) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(t)"))) {
    guint64 id = 0;
    g_variant_get(params, "(t)", &id);
    g_closed_pages.insert(id);
  }
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
  new PageChannel(page);  // owned by the page
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
