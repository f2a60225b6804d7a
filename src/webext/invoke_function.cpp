// The invoke function of one document (invoke_function.hpp).

#include "invoke_function.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "invoke_wire.hpp"
#include "js_refs.hpp"
#include "js_values.hpp"
#include "page_channel.hpp"
#include "pending_call.hpp"
#include "shell_names.hpp"

namespace korrin_desktop::embedded {
extern const std::span<const unsigned char> webext_invoke_glue_js;
}

namespace korrin_desktop::webext {
namespace {

namespace platform = korrin_desktop::platform;
namespace wire = korrin_desktop::platform::wire;

// The command by which a document answers a relayed control message.
constexpr std::string_view kControlReply = "kr_control_reply";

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
  g_autoptr(JSCContext) shown = main ? webkit_frame_get_js_context(main) : nullptr;
  return shown != nullptr && shown == running;
}

// Puts the call's body in `call`: its bytes inside the message or, when large, in a sealed memory
// file added to `fds`; or else its JSON text, whose C text `json` then holds. False when the
// bytes could not be put in a file.
bool frame_body(wire::Call& call, JSCValue* bytes_arg, JSCValue* json_arg, gchar*& json,
                std::vector<platform::UniqueFd>& fds) {
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  if (bytes_of(bytes_arg, &bytes, &size)) {
    const std::string_view view(reinterpret_cast<const char*>(bytes), size);
    if (size <= wire::kInlineBytes) {
      call.kind = wire::Call::Body::Bytes;
      call.body = view;
      return true;
    }
    platform::UniqueFd fd = wire::sealed_memory_file("korrin-invoke", view);
    if (fd.get() < 0) return false;
    fds.push_back(std::move(fd));
    call.kind = wire::Call::Body::BytesInFd;
    call.body_size = size;
    return true;
  }
  if (jsc_value_is_string(json_arg)) {
    // JSON texts escape every control character and unpaired surrogate: the C text is whole.
    json = jsc_value_to_string(json_arg);
    call.body = json ? json : "null";
    return true;
  }
  call.body = "{}";
  return true;
}

// The native half of the invoke function, called only by the glue:
// (resolve, reject, command, header bytes or null, their length, bytes or null, JSON text or null).
JSCValue* send(GPtrArray* args, gpointer data) {
  auto* doc = static_cast<Document*>(data);
  JSCContext* ctx = jsc_context_get_current();
  auto at = [args](guint i) { return static_cast<JSCValue*>(args->pdata[i]); };
  if (args->len != 7 || !jsc_value_is_function(at(0)) || !jsc_value_is_function(at(1)) || !jsc_value_is_string(at(2)))
    return jsc_value_new_undefined(ctx);
  auto call = std::make_unique<PendingCall>(PendingCall{.resolve = GObjectRef<JSCValue>::share(at(0)),
                                                        .reject = GObjectRef<JSCValue>::share(at(1)),
                                                        .helpers = doc->helpers});
  // The glue let through only names without NULs and unpaired surrogates: the C text is whole.
  g_autofree gchar* name = jsc_value_to_string(at(2));
  const std::string_view name_view = name ? name : "";
  auto refuse = [&](std::string_view why) {
    call->reject_with(why);
    return jsc_value_new_undefined(ctx);
  };
  PageChannel* channel = doc->page ? PageChannel::of(doc->page) : nullptr;
  if (!channel) return refuse("the page has gone");
  if (!is_shown_document(doc->page, ctx)) return refuse("Command " + std::string(name_view) + " not found");

  wire::Call framed{.id = channel->next_id(), .name = name_view};
  if (!read_headers(at(3), at(4), framed.headers)) return refuse("the call's headers could not be read");
  std::vector<platform::UniqueFd> fds;
  g_autofree gchar* json = nullptr;
  if (!frame_body(framed, at(5), at(6), json, fds)) return refuse("the bytes could not be sent");
  // An answer to a relay handed to this document goes straight to its request thread; the page
  // learns nothing from the shell about it, so the call answers null here, as the shell would.
  if (framed.kind == wire::Call::Body::Json && name_view == kControlReply && channel->answer_relay(ctx, framed.body)) {
    g_autoptr(JSCValue) null = jsc_value_new_null(ctx);
    call->resolve_with(null);
    return jsc_value_new_undefined(ctx);
  }
  const std::string message = wire::encode(framed);
  if (message.size() > wire::kMaxMessage) return refuse("the call is too large to send");
  channel->call(std::move(call), framed.id, message, std::move(fds));
  return jsc_value_new_undefined(ctx);
}

}  // namespace

bool define_invoke(JSCContext* ctx, JSCValue* global, WebKitWebPage* page) {
  const std::string_view text = glue();
  g_autoptr(JSCValue) factory = jsc_context_evaluate(ctx, text.data(), static_cast<gssize>(text.size()));
  clear_exception(ctx);
  if (factory == nullptr || !jsc_value_is_function(factory)) return false;
  auto* doc = new Document{page, nullptr};
  g_object_add_weak_pointer(G_OBJECT(page), reinterpret_cast<gpointer*>(&doc->page));
  // The function owns `doc` from here on, and frees it with free_document.
  g_autoptr(JSCValue) native =
      jsc_value_new_function_variadic(ctx, nullptr, G_CALLBACK(send), doc, free_document, JSC_TYPE_VALUE);
  g_autoptr(JSCValue) made = call_function(factory, {native});
  if (made == nullptr || !jsc_value_is_object(made)) return false;
  g_autoptr(JSCValue) fn = jsc_value_object_get_property(made, "invoke");
  auto settle_json = GObjectRef<JSCValue>::take(jsc_value_object_get_property(made, "settleJson"));
  auto allocate = GObjectRef<JSCValue>::take(jsc_value_object_get_property(made, "allocate"));
  if (!fn || !settle_json || !allocate) return false;
  doc->helpers = std::make_shared<const Helpers>(std::move(settle_json), std::move(allocate));
  // Not writable, not enumerable, not configurable: page scripts cannot replace or remove it.
  jsc_value_object_define_property_data(global, platform::kInvokeFunction.data(), static_cast<JSCValuePropertyFlags>(0), fn);
  return true;
}

}  // namespace korrin_desktop::webext
