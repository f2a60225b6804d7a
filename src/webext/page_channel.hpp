#pragma once
// One page's end of its invoke socket (invoke_wire.hpp), asked of the web view when WebKit makes
// the page and owned by the page. It sends the page's calls and reads what the shell sends:
// answers, which settle their calls (pending_call.hpp, reply_stream.hpp), and relayed control
// messages (control_relays.hpp). Calls made before the socket arrives wait for it; when the
// socket fails every waiting call rejects, and so does every later one.
//
//   PageChannel* channel = PageChannel::of(page);
//   channel->call(std::move(pending), id, wire::encode(call), std::move(fds));

#include <jsc/jsc.h>
#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "control_relays.hpp"
#include "invoke_wire.hpp"
#include "js_refs.hpp"
#include "pending_call.hpp"
#include "relay_answers.hpp"
#include "reply_stream.hpp"
#include "unique_fd.hpp"

namespace korrin_desktop::webext {

class PageChannel {
 public:
  // Made for each page as WebKit makes it; the page owns it from then on.
  explicit PageChannel(WebKitWebPage* page);
  PageChannel(const PageChannel&) = delete;
  PageChannel& operator=(const PageChannel&) = delete;
  ~PageChannel();

  [[nodiscard]] static PageChannel* of(WebKitWebPage* page);

  // The main frame's current document (its script context, and the same context in the
  // engine's C API), or none for one without the invoke function.
  void set_document(JSCContext* ctx, JSGlobalContextRef global);
  // Takes `call` and sends its message, `id` being the one the message carries.
  void call(std::unique_ptr<PendingCall> call, std::uint64_t id, std::string_view message,
            std::vector<platform::UniqueFd> fds);
  std::uint64_t next_id() { return ++last_id_; }
  // A `kr_control_reply` of document `ctx` for one of its relays goes straight to the relay's
  // request thread: true, and the call is answered (control_relays.hpp).
  bool answer_relay(JSCContext* ctx, std::string_view argument) { return relays_.answer(ctx, argument); }

 private:
  static void on_connected(GObject* source, GAsyncResult* result, gpointer);
  static gboolean on_readable(gint fd, GIOCondition, gpointer data);
  static gboolean on_writable(gint fd, GIOCondition, gpointer data);
  void connected(platform::UniqueFd socket);
  void handle(platform::wire::Packet& packet);
  // Follows up a send or a flush: waits for room on the socket, or fails the channel.
  void sent(platform::wire::SendResult result);
  void fail(const char* why);

  GObjectRef<JSCContext> document_;  // the main frame's current document
  AnswerSockets answer_sockets_;      // the page's, whichever document is shown
  DocumentRelays relays_{answer_sockets_};
  ReplyStreams streams_;
  std::unordered_map<std::uint64_t, std::unique_ptr<PendingCall>> pending_;
  std::uint64_t last_id_ = 0;
  platform::UniqueFd socket_{-1};  // -1 until the shell's answer brings it, and again once it fails
  const char* failure_ = nullptr;   // set once the socket has failed
  platform::wire::Outbox outbox_;   // also holds the calls made before the socket arrived
  guint read_watch_ = 0;
  guint write_watch_ = 0;
};

}  // namespace korrin_desktop::webext
