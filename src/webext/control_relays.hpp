#pragma once
// The control messages that the shell relays to the hub page, on the page's side: each is handed
// to the main frame's current document through its `window.__krDesktopControl`, with an answer
// function that writes the document's answer on the relay's answer socket (relay_answers.hpp),
// so that the answer goes to the waiting request thread without the shell's main thread. Only
// the document that got a relay can answer it: a reloaded page cannot answer its old ones.
//
//   relays.set_document(ctx, global);       // each new document of the main frame
//   relays.relay(packet);                   // a wire::answer::Relay from the shell
//   relays.answer(ctx, argument_text);      // a kr_control_reply call of the page

#include <JavaScriptCore/JavaScript.h>
#include <jsc/jsc.h>

#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "invoke_wire.hpp"
#include "js_refs.hpp"
#include "relay_answers.hpp"

namespace korrin_desktop::webext {

class DocumentRelays {
 public:
  explicit DocumentRelays(AnswerSockets& sockets) : sockets_(sockets) {}
  DocumentRelays(const DocumentRelays&) = delete;
  DocumentRelays& operator=(const DocumentRelays&) = delete;
  ~DocumentRelays() { set_document(nullptr, nullptr); }

  // The main frame's current document (its script context, and the same context in the engine's
  // C API), or none for one without the invoke function. A new document gets none of the old
  // one's relays: those are left to their time-out.
  void set_document(JSCContext* ctx, JSGlobalContextRef global);
  // Hands a relayed control message to the current document's `__krDesktopControl`, which is
  // to answer it on the relay's answer socket; or answers at once on that socket that nobody
  // listens there. A document that may not call commands never gets a relay: its request waits
  // out its time.
  void relay(const platform::wire::answer::Relay& relay);
  // When `ctx` is the current document and `argument` (the JSON text of a `kr_control_reply`)
  // names one of the relays handed to it, sends the text on that relay's answer socket: true,
  // and the call is answered. False for any other call, which goes to the shell.
  bool answer(JSCContext* ctx, std::string_view argument);

 private:
  // The current document's `__krDesktopControl`, once it is a function.
  JSObjectRef control_listener();
  // The function that the listener gets with each relay to answer it with: one for each
  // document, made in its context.
  JSObjectRef answer_function();
  static JSValueRef on_answer_called(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                                     JSValueRef*);

  AnswerSockets& sockets_;
  GObjectRef<JSCContext> document_;
  // The same document's context in the engine's C API: a relay is one call into the page, made
  // there without the GObject wrapper that the GLib API makes of every value.
  RetainedContext global_;
  // The document's `__krDesktopControl`, once found. The bridge defines it once per document,
  // neither writable nor configurable, so the function found first stays the one.
  ProtectedObject control_;
  // The document's answer function, once made.
  ProtectedObject answer_;
  // The relays handed to the document, by relay id: the key of the answer socket of each.
  std::unordered_map<std::uint64_t, std::uint64_t> relays_;
};

}  // namespace korrin_desktop::webext
