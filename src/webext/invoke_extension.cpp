// The web-process extension: defines the page-side invoke function natively in the main frame
// of every document, before any page script, and carries each call to the web view as a WebKit
// user message. Raw bytes cross the process boundary as memory-backed file descriptors in both
// directions, so they are never turned into JSON, base64 or scheme chunks.

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

namespace {

constexpr const char* kFunction = "__ipcInvoke";
constexpr const char* kMessage = "korrin-invoke";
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

// A call waiting for its reply. It keeps the promise's settle functions, which keep their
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

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_all(int fd, std::uint8_t* data, std::uint64_t offset, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return true;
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

GVariant* headers_of(JSCValue* options) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ss)"));
  if (options && jsc_value_is_object(options)) {
    JSCValue* headers = jsc_value_object_get_property(options, "headers");
    if (headers && jsc_value_is_object(headers)) {
      gchar** names = jsc_value_object_enumerate_properties(headers);
      for (gchar** name = names; name && *name; ++name) {
        JSCValue* v = jsc_value_object_get_property(headers, *name);
        gchar* text = jsc_value_to_string(v);
        g_variant_builder_add(&builder, "(ss)", *name, text ? text : "");
        g_free(text);
        g_object_unref(v);
      }
      g_strfreev(names);
    }
    if (headers) g_object_unref(headers);
  }
  return g_variant_builder_end(&builder);
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  if (!reply) {
    reject_with(p, error ? error->message : "the call was not answered");
    if (error) g_error_free(error);
    free_pending(p);
    return;
  }
  gboolean ok = FALSE;
  gboolean is_bytes = FALSE;
  const gchar* text = nullptr;
  guint64 offset = 0;
  guint64 size = 0;
  g_variant_get(webkit_user_message_get_parameters(reply), "(b&sbtt)", &ok, &text, &is_bytes, &offset, &size);
  JSCContext* ctx = jsc_value_get_context(p->resolve);
  if (!ok) {
    reject_with(p, text);
  } else if (!is_bytes) {
    JSCValue* value = jsc_value_new_from_json(ctx, text);
    if (!value) value = jsc_value_new_null(ctx);
    settle(p->resolve, value);
    g_object_unref(value);
  } else {
    GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
    const int fd = fds && g_unix_fd_list_get_length(fds) > 0 ? g_unix_fd_list_get(fds, 0, nullptr) : -1;
    // The array is allocated here and filled straight from the descriptor: JavaScriptCore does
    // not accept array buffers over memory it did not allocate.
    JSCValue* array = jsc_value_new_typed_array(ctx, JSC_TYPED_ARRAY_UINT8, size);
    auto* dest = static_cast<std::uint8_t*>(jsc_value_typed_array_get_data(array, nullptr));
    if (fd >= 0 && (size == 0 || read_all(fd, dest, offset, size)))
      settle(p->resolve, array);
    else
      reject_with(p, "the reply's bytes could not be read");
    if (fd >= 0) ::close(fd);
    g_object_unref(array);
  }
  g_object_unref(reply);
  free_pending(p);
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
  if (!doc->page) {
    reject_with(p, "the page has gone");
    free_pending(p);
    return promise;
  }

  JSCValue* name_value = args->len > 0 ? static_cast<JSCValue*>(args->pdata[0]) : nullptr;
  JSCValue* arg = args->len > 1 ? static_cast<JSCValue*>(args->pdata[1]) : nullptr;
  JSCValue* options = args->len > 2 ? static_cast<JSCValue*>(args->pdata[2]) : nullptr;
  gchar* name = name_value ? jsc_value_to_string(name_value) : g_strdup("");

  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  GUnixFDList* fds = nullptr;
  std::string json;
  if (arg && bytes_of(arg, &bytes, &size)) {
    const int fd = memfd_create("korrin-invoke", MFD_CLOEXEC);
    if (fd < 0 || !write_all(fd, bytes, size)) {
      if (fd >= 0) ::close(fd);
      reject_with(p, "the bytes could not be sent");
      free_pending(p);
      g_free(name);
      return promise;
    }
    fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
  } else if (arg && !jsc_value_is_undefined(arg)) {
    gchar* text = jsc_value_to_json(arg, 0);
    json = text ? text : "null";
    g_free(text);
  } else {
    json = "{}";
  }
  GVariant* params = g_variant_new("(ssb@a(ss)t)", name, json.c_str(), fds != nullptr, headers_of(options),
                                   static_cast<guint64>(size));
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(kMessage, params, fds);
  if (fds) g_object_unref(fds);
  g_free(name);
  webkit_web_page_send_message_to_view(doc->page, message, nullptr, on_reply, p);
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
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
