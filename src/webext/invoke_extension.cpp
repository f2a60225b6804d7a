// The web-process extension: defines the page-side invoke function natively in the main frame
// of every document, before any page script, and carries each call to the shell on the page's
// own invoke socket (platform/invoke_wire.hpp), which it asks of the web view once per page.
// Raw bytes cross the process boundary inside the packet or, when large, as sealed memory files
// and file descriptors, so they are never turned into JSON, base64 or scheme chunks.

#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/invoke_wire.hpp"
#include "platform/io_error.hpp"
#include "platform/read_to_end.hpp"

namespace {

namespace platform = korrin_desktop::platform;
namespace wire = korrin_desktop::platform::wire;

constexpr const char* kFunction = "__ipcInvoke";
// Asks the web view for the page's invoke socket.
constexpr const char* kConnectMessage = "korrin-connect";
// Sent by the shell to an opener's page when it opens a window for one of that page's
// window.open calls whose pages may reach no command (a popup that may navigate anywhere).
constexpr const char* kClosedPageMessage = "korrin-closed-page";
// The globals that the shell's start scripts define in the windows that carry them.
constexpr const char* kStartScriptGlobals[] = {"__krShellFlags"};

// Pages whose documents get no invoke function: those the shell opened for a page's window.open
// and told us of. WebKit gives such a page its opener's start scripts; without the function the
// bridge defines nothing, and the flags global is held empty so that the flags script cannot set
// it either. The message can arrive after the new page's first (blank) document exists, whose
// window object the page's first real document may keep, so a document that has an opener is
// treated the same way from the start.
std::set<guint64> g_closed_pages;

bool has_opener(JSCValue* global) {
  JSCValue* opener = jsc_value_object_get_property(global, "opener");
  const bool present = opener && !jsc_value_is_null(opener) && !jsc_value_is_undefined(opener);
  if (opener) g_object_unref(opener);
  return present;
}

// A call waiting for its answer. It keeps the promise's settle functions, which keep their
// context alive: a document that has gone away meanwhile gets a settled promise nobody sees.
struct Pending {
  JSCValue* resolve = nullptr;
  JSCValue* reject = nullptr;
};

void free_pending(Pending* p) {
  if (p->resolve) g_object_unref(p->resolve);
  if (p->reject) g_object_unref(p->reject);
  delete p;
}

void executor(JSCValue* resolve, JSCValue* reject, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  p->resolve = JSC_VALUE(g_object_ref(resolve));
  p->reject = JSC_VALUE(g_object_ref(reject));
}

void settle(JSCValue* fn, JSCValue* value) {
  JSCValue* result = jsc_value_function_call(fn, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  if (result) g_object_unref(result);
}

void reject_with(Pending* p, const char* text) {
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(p->reject), text);
  settle(p->reject, value);
  g_object_unref(value);
}

// Settles a call with the bytes of a file, which may have shrunk or grown since the shell looked
// at its size: the page gets what the read finds up to the file's end, or the system's text for a
// read that fails, never a part of the file passing for the whole.
void settle_with_file(Pending* p, int fd, std::uint64_t offset, std::uint64_t size) {
  JSCContext* ctx = jsc_value_get_context(p->resolve);
  // The array is allocated here and filled straight from the descriptor: JavaScriptCore does not
  // accept array buffers over memory it did not allocate.
  JSCValue* array = jsc_value_new_typed_array(ctx, JSC_TYPED_ARRAY_UINT8, size);
  gsize count = 0;
  auto* dest = array ? static_cast<std::uint8_t*>(jsc_value_typed_array_get_data(array, &count)) : nullptr;
  if (array == nullptr || count != size || (dest == nullptr && size > 0)) {  // too large for an array
    if (array) g_object_unref(array);
    return reject_with(p, "the reply's bytes could not be read");
  }
  auto got = platform::read_up_to(fd, dest, size, offset);
  std::expected<std::string, int> rest;
  if (got && *got == size) rest = platform::read_rest(fd, offset + size);
  const int error_number = !got ? got.error() : !rest ? rest.error() : 0;
  if (error_number != 0) {
    g_object_unref(array);
    return reject_with(p, platform::io_error_text(error_number).c_str());
  }
  if (*got < size || !rest->empty()) {
    const std::size_t total = *got + rest->size();
    JSCValue* whole = jsc_value_new_typed_array(ctx, JSC_TYPED_ARRAY_UINT8, total);
    auto* into = whole ? static_cast<std::uint8_t*>(jsc_value_typed_array_get_data(whole, &count)) : nullptr;
    if (whole == nullptr || count != total || (into == nullptr && total > 0)) {
      if (whole) g_object_unref(whole);
      g_object_unref(array);
      return reject_with(p, "the reply's bytes could not be read");
    }
    if (*got > 0) std::memcpy(into, dest, *got);
    if (!rest->empty()) std::memcpy(into + *got, rest->data(), rest->size());
    g_object_unref(array);
    array = whole;
  }
  settle(p->resolve, array);
  g_object_unref(array);
}

// Settles a call with its answer. The texts of an answer run to the end of its packet, which
// ends with a NUL, so they can be handed on as C strings.
void answer(Pending* p, const wire::Answer& a, std::vector<platform::UniqueFd>& fds) {
  JSCContext* ctx = jsc_value_get_context(p->resolve);
  switch (a.kind) {
    case wire::Answer::Kind::Error:
      reject_with(p, a.text.data());
      return;
    case wire::Answer::Kind::Json: {
      JSCValue* value = jsc_value_new_from_json(ctx, a.text.data());
      if (!value) value = jsc_value_new_null(ctx);
      settle(p->resolve, value);
      g_object_unref(value);
      return;
    }
    case wire::Answer::Kind::Bytes:
    case wire::Answer::Kind::BytesInFd: {
      if (a.kind == wire::Answer::Kind::BytesInFd) {
        if (fds.size() != 1) return reject_with(p, "the reply's bytes could not be read");
        return settle_with_file(p, fds.front().get(), a.offset, a.size);
      }
      JSCValue* array = jsc_value_new_typed_array(ctx, JSC_TYPED_ARRAY_UINT8, a.text.size());
      auto* dest = static_cast<std::uint8_t*>(jsc_value_typed_array_get_data(array, nullptr));
      if (!a.text.empty()) std::memcpy(dest, a.text.data(), a.text.size());
      settle(p->resolve, array);
      g_object_unref(array);
      return;
    }
  }
}

// One page's end of its invoke socket, asked of the web view when the page is created. Calls
// made before the socket arrives wait for it; when the socket fails every waiting call rejects.
class PageChannel {
 public:
  explicit PageChannel(WebKitWebPage* page);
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

  static void on_connected(GObject* source, GAsyncResult* result, gpointer);
  static gboolean on_readable(gint fd, GIOCondition, gpointer data);
  static gboolean on_writable(gint fd, GIOCondition, gpointer data);
  void connected(platform::UniqueFd socket);
  // Follows up a send or a flush: waits for room on the socket, or fails the channel.
  void sent(wire::SendResult result);
  void fail(const char* why);

  std::unordered_map<std::uint64_t, Pending*> pending_;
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
  if (read_watch_) g_source_remove(read_watch_);
  if (write_watch_) g_source_remove(write_watch_);
  // The page's documents are gone: their calls are dropped unsettled.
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
    const auto found = self->pending_.find(a->id);
    if (found == self->pending_.end()) continue;
    Pending* p = found->second;
    self->pending_.erase(found);
    answer(p, *a, (*packet)->fds);
    free_pending(p);
  }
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
}

// One document's invoke function: the page it sends through, and the Promise constructor as it
// was before any page script could replace it.
struct Document {
  WebKitWebPage* page;  // weak: cleared when the page goes
  JSCValue* promise;
};

void free_document(gpointer data) {
  auto* doc = static_cast<Document*>(data);
  if (doc->page) g_object_remove_weak_pointer(G_OBJECT(doc->page), reinterpret_cast<gpointer*>(&doc->page));
  g_object_unref(doc->promise);
  delete doc;
}

// Bytes of a typed array, data view or array buffer, or none for any other value.
bool bytes_of(JSCValue* value, const std::uint8_t** data, std::size_t* size) {
  gsize length = 0;
  if (jsc_value_is_typed_array(value)) {
    *data = static_cast<const std::uint8_t*>(jsc_value_typed_array_get_data(value, nullptr));
    *size = jsc_value_typed_array_get_size(value);
    return true;
  }
  if (jsc_value_is_array_buffer(value)) {
    *data = static_cast<const std::uint8_t*>(jsc_value_array_buffer_get_data(value, &length));
    *size = length;
    return true;
  }
  return false;
}

std::vector<std::pair<std::string, std::string>> headers_of(JSCValue* options) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!options || !jsc_value_is_object(options)) return out;
  JSCValue* headers = jsc_value_object_get_property(options, "headers");
  if (headers && jsc_value_is_object(headers)) {
    gchar** names = jsc_value_object_enumerate_properties(headers);
    for (gchar** name = names; name && *name; ++name) {
      JSCValue* v = jsc_value_object_get_property(headers, *name);
      gchar* text = jsc_value_to_string(v);
      out.emplace_back(*name, text ? text : "");
      g_free(text);
      g_object_unref(v);
    }
    g_strfreev(names);
  }
  if (headers) g_object_unref(headers);
  return out;
}

JSCValue* invoke(GPtrArray* args, gpointer data) {
  auto* doc = static_cast<Document*>(data);
  JSCContext* ctx = jsc_context_get_current();
  auto* p = new Pending();
  JSCValue* exec = jsc_value_new_function(ctx, nullptr, G_CALLBACK(executor), p, nullptr, G_TYPE_NONE, 2,
                                          JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  JSCValue* promise = jsc_value_constructor_call(doc->promise, JSC_TYPE_VALUE, exec, G_TYPE_NONE);
  g_object_unref(exec);
  if (!p->resolve) {  // the constructor threw; the exception is the page's
    free_pending(p);
    return promise ? promise : jsc_value_new_undefined(ctx);
  }
  PageChannel* channel = doc->page ? PageChannel::of(doc->page) : nullptr;
  if (!channel) {
    reject_with(p, "the page has gone");
    free_pending(p);
    return promise;
  }

  JSCValue* name_value = args->len > 0 ? static_cast<JSCValue*>(args->pdata[0]) : nullptr;
  JSCValue* arg = args->len > 1 ? static_cast<JSCValue*>(args->pdata[1]) : nullptr;
  JSCValue* options = args->len > 2 ? static_cast<JSCValue*>(args->pdata[2]) : nullptr;
  gchar* name = name_value ? jsc_value_to_string(name_value) : g_strdup("");
  const auto headers = headers_of(options);

  wire::Call call{.id = channel->next_id(), .name = name ? name : ""};
  for (const auto& [n, v] : headers) call.headers.emplace_back(n, v);
  std::vector<platform::UniqueFd> fds;
  gchar* json = nullptr;
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  if (arg && bytes_of(arg, &bytes, &size)) {
    const std::string_view view(reinterpret_cast<const char*>(bytes), size);
    if (size <= wire::kInlineBytes) {
      call.kind = wire::Call::Body::Bytes;
      call.body = view;
    } else {
      platform::UniqueFd fd = wire::sealed_memory_file("korrin-invoke", view);
      if (fd.get() < 0) {
        reject_with(p, "the bytes could not be sent");
        free_pending(p);
        g_free(name);
        return promise;
      }
      fds.push_back(std::move(fd));
      call.kind = wire::Call::Body::BytesInFd;
      call.body_size = size;
    }
  } else if (arg && !jsc_value_is_undefined(arg)) {
    json = jsc_value_to_json(arg, 0);
    call.body = json ? json : "null";
  } else {
    call.body = "{}";
  }
  const std::string message = wire::encode(call);
  g_free(json);
  g_free(name);
  channel->call(p, call.id, message, std::move(fds));
  return promise;
}

void hold_empty(JSCContext* ctx, JSCValue* global) {
  for (const char* name : kStartScriptGlobals) {
    JSCValue* undefined = jsc_value_new_undefined(ctx);
    jsc_value_object_define_property_data(global, name, static_cast<JSCValuePropertyFlags>(0), undefined);
    g_object_unref(undefined);
  }
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  // Frames inside the page never get the function: only the top document speaks for the window.
  if (!webkit_frame_is_main_frame(frame)) return;
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* global = jsc_context_get_global_object(ctx);
  if (g_closed_pages.contains(webkit_web_page_get_id(page)) || has_opener(global)) {
    hold_empty(ctx, global);
    g_object_unref(global);
    g_object_unref(ctx);
    return;
  }
  auto* doc = new Document{page, jsc_context_get_value(ctx, "Promise")};
  g_object_add_weak_pointer(G_OBJECT(page), reinterpret_cast<gpointer*>(&doc->page));
  JSCValue* fn = jsc_value_new_function_variadic(ctx, kFunction, G_CALLBACK(invoke), doc, free_document, JSC_TYPE_VALUE);
  // Not writable, not enumerable, not configurable: page scripts cannot replace or remove it.
  jsc_value_object_define_property_data(global, kFunction, static_cast<JSCValuePropertyFlags>(0), fn);
  g_object_unref(fn);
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
