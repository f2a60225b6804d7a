// Relayed control messages handed to the hub page's document, and its answers (control_relays.hpp).

#include "control_relays.hpp"

#include <optional>
#include <string>
#include <utility>

#include "js_values.hpp"
#include "relay_reply.hpp"

namespace korrin_desktop::webext {
namespace {

namespace wire = korrin_desktop::platform::wire;

// What the page's bridge defines to take the control messages relayed to the hub.
constexpr const char* kControlGlobal = "__krDesktopControl";

// The relays of each app document that may answer them, by the document's context in the
// engine's C API.
std::unordered_map<JSGlobalContextRef, DocumentRelays*> g_answering;

// The relay id that a `kr_control_reply` argument names, when it names one that can be open: the
// page's bridge writes `{"id":N,...}` first, read here without parsing the rest; any other text
// is parsed as the page's language reads it.
std::optional<std::uint64_t> reply_id_of(JSCContext* ctx, std::string_view argument) {
  if (const auto head = wire::relay_reply_head(argument);
      head && (head->rest.starts_with(',') || head->rest.starts_with('}')))
    return head->id;
  const std::string text(argument);
  g_autoptr(JSCValue) parsed = jsc_value_new_from_json(ctx, text.c_str());
  clear_exception(ctx);
  if (parsed == nullptr || !jsc_value_is_object(parsed)) return std::nullopt;
  g_autoptr(JSCValue) id = jsc_value_object_get_property(parsed, "id");
  if (id == nullptr || !jsc_value_is_number(id)) return std::nullopt;
  const double value = jsc_value_to_double(id);
  // Whole numbers that a relay id can be; JSON.stringify writes any other number in a way the
  // shell's reader refuses as an id.
  if (value >= 0 && value < 9007199254740992.0 && value == static_cast<double>(static_cast<std::uint64_t>(value)))
    return static_cast<std::uint64_t>(value);
  return std::nullopt;
}

}  // namespace

void DocumentRelays::set_document(JSCContext* ctx, JSGlobalContextRef global) {
  if (ctx == document_.get()) return;
  relays_.clear();
  control_.reset();
  answer_.reset();
  if (global_) g_answering.erase(global_.get());
  global_ = RetainedContext(ctx ? global : nullptr);
  document_ = GObjectRef<JSCContext>::share(ctx);
  if (global_) g_answering.insert_or_assign(global_.get(), this);
}

JSObjectRef DocumentRelays::answer_function() {
  if (!answer_) answer_ = ProtectedObject(global_.get(), JSObjectMakeFunctionWithCallback(global_.get(), nullptr, on_answer_called));
  return answer_.get();
}

// answer(text): `text` is the JSON text of a `kr_control_reply` argument. Whatever it holds, the
// function does nothing unless it runs in the document shown now and names one of its relays; an
// answer function kept from an earlier document finds no relays under its context.
JSValueRef DocumentRelays::on_answer_called(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                            const JSValueRef argv[], JSValueRef*) {
  const auto found = g_answering.find(JSContextGetGlobalContext(ctx));
  if (found == g_answering.end() || argc < 1 || !JSValueIsString(ctx, argv[0])) return JSValueMakeUndefined(ctx);
  DocumentRelays* relays = found->second;
  if (const auto text = utf8_of(ctx, argv[0])) (void)relays->answer(relays->document_.get(), *text);
  return JSValueMakeUndefined(ctx);
}

JSObjectRef DocumentRelays::control_listener() {
  if (control_) return control_.get();
  JSGlobalContextRef ctx = global_.get();
  const JsString name(kControlGlobal);
  JSValueRef found = JSObjectGetProperty(ctx, JSContextGetGlobalObject(ctx), name.get(), nullptr);
  if (found == nullptr || !JSValueIsObject(ctx, found)) return nullptr;
  JSObjectRef function = JSValueToObject(ctx, found, nullptr);
  if (function == nullptr || !JSObjectIsFunction(ctx, function)) return nullptr;
  control_ = ProtectedObject(ctx, function);
  return control_.get();
}

void DocumentRelays::relay(const wire::answer::Relay& relay) {
  if (!global_) return;
  JSObjectRef listener = control_listener();
  if (listener == nullptr) {
    // As the page's bridge does when it has no listener.
    sockets_.send(relay.answer_socket, relay.relay,
                  "{\"id\":" + std::to_string(relay.relay) + ",\"answer\":null,\"missing\":true}");
    return;
  }
  // Held for the call, with its context: the listener may replace the document, and with it
  // this object's references.
  JSGlobalContextRef ctx = global_.get();
  const ProtectedObject held(ctx, listener);
  // Kept before the page runs: its listener may answer at once.
  relays_.insert_or_assign(relay.relay, relay.answer_socket);
  // The values live on this stack, where the collector finds them.
  JSObjectRef session = JSObjectMake(ctx, nullptr, nullptr);
  const JsString id_name("id");
  JSObjectSetProperty(ctx, session, id_name.get(), string_value(ctx, relay.session), kJSPropertyAttributeNone, nullptr);
  // The message as its text, which the page's bridge parses: data, never a script to compile. The
  // answer comes back through the answer function, which sends it on at once: no promise, and none
  // of the invoke function's checks of a call that the shell would judge.
  const JSValueRef args[] = {JSValueMakeNumber(ctx, static_cast<double>(relay.relay)), string_value(ctx, relay.message),
                             session, answer_function()};
  // An exception is the listener's own, caught by the engine and dropped here.
  JSValueRef exception = nullptr;
  (void)JSObjectCallAsFunction(ctx, held.get(), nullptr, std::size(args), args, &exception);
}

bool DocumentRelays::answer(JSCContext* ctx, std::string_view argument) {
  if (relays_.empty() || ctx != document_.get()) return false;
  const auto id = reply_id_of(ctx, argument);
  if (!id) return false;
  auto found = relays_.find(*id);
  if (found == relays_.end()) return false;
  const std::uint64_t key = found->second;
  relays_.erase(found);
  sockets_.send(key, *id, argument);
  return true;
}

}  // namespace korrin_desktop::webext
