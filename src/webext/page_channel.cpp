// One page's end of its invoke socket (page_channel.hpp).

#include "page_channel.hpp"

#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <unistd.h>

#include <utility>
#include <variant>

#include "shell_names.hpp"

namespace korrin_desktop::webext {
namespace {

namespace platform = korrin_desktop::platform;
namespace wire = korrin_desktop::platform::wire;

// The key under which the page holds its channel; of() reads it back.
constexpr const char* kChannelKey = "korrin-invoke-channel";

}  // namespace

PageChannel::PageChannel(WebKitWebPage* page) {
  // The page owns the channel from here on and deletes it when the page goes, so of() finds the
  // channel for as long as the page lives.
  g_object_set_data_full(G_OBJECT(page), kChannelKey, this, [](gpointer c) { delete static_cast<PageChannel*>(c); });
  // The pending request keeps the page alive, so the answer always finds its channel.
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(platform::kConnectMessage.data(), nullptr), nullptr,
                                       on_connected, nullptr);
}

PageChannel::~PageChannel() {
  // The page's documents are gone: their calls are dropped unsettled, and their streams closed,
  // which stops the shell's transfers. Nothing of the page's runs from here on.
  streams_.clear();
  // Streams are cleared first, so closing the other documents' streams here finds none; this drops
  // the shared document context and the relays' document.
  set_document(nullptr, nullptr);
  // Both watches are removed so their callbacks can never run with a deleted channel.
  if (read_watch_) g_source_remove(read_watch_);
  if (write_watch_) g_source_remove(write_watch_);
}

PageChannel* PageChannel::of(WebKitWebPage* page) {
  return static_cast<PageChannel*>(g_object_get_data(G_OBJECT(page), kChannelKey));
}

void PageChannel::on_connected(GObject* source, GAsyncResult* result, gpointer) {
  auto* page = WEBKIT_WEB_PAGE(source);
  g_autoptr(WebKitUserMessage) reply = webkit_web_page_send_message_to_view_finish(page, result, nullptr);
  // The channel is looked up again, since it may have gone with its page. The fd is taken before
  // that check, so it is closed even then.
  PageChannel* self = of(page);
  GUnixFDList* fds = reply ? webkit_user_message_get_fd_list(reply) : nullptr;
  // Exactly one fd is accepted; any other count means the shell could not be reached.
  platform::UniqueFd fd(fds && g_unix_fd_list_get_length(fds) == 1 ? g_unix_fd_list_get(fds, 0, nullptr) : -1);
  if (!self) return;
  if (fd.get() < 0) return self->fail("the shell could not be reached");
  self->connected(std::move(fd));
}

void PageChannel::connected(platform::UniqueFd socket) {
  socket_ = std::move(socket);
  // Hang-ups and errors are watched too, so a closed socket reaches on_readable, where the failed
  // receive fails the channel.
  read_watch_ = g_unix_fd_add(socket_.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_readable, this);
  // Calls held in the outbox before the socket came are sent now; a full socket starts the write
  // watch.
  sent(outbox_.flush(socket_.get()));
}

void PageChannel::call(std::unique_ptr<PendingCall> call, std::uint64_t id, std::string_view message,
                       std::vector<platform::UniqueFd> fds) {
  // Once the channel has failed, every new call rejects at once with the first reason.
  if (failure_) return call->reject_with(failure_);
  // The call is registered before sending, so a failed send rejects it through fail().
  pending_.insert_or_assign(id, std::move(call));
  if (socket_.get() < 0) {
    // Until connected, messages wait in the outbox; if one cannot be held, the whole channel
    // fails.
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
      // At most one write watch runs at a time; the outbox keeps whatever is unsent.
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
  // The source ends whenever the outbox is flushed or has failed, so its id is forgotten here.
  self->write_watch_ = 0;
  if (result == wire::SendResult::Failed) self->fail("the call could not be sent");
  return G_SOURCE_REMOVE;
}

gboolean PageChannel::on_readable(gint fd, GIOCondition, gpointer data) {
  auto* self = static_cast<PageChannel*>(data);
  for (;;) {
    // A missing packet means the socket closed or broke, and an empty one means nothing more to
    // read now; the loop drains every packet that is ready.
    auto packet = wire::receive(fd);
    if (!packet) {
      self->read_watch_ = 0;
      self->fail("the call was not answered");
      return G_SOURCE_REMOVE;
    }
    if (!*packet) return G_SOURCE_CONTINUE;
    self->handle(**packet);
  }
}

void PageChannel::handle(wire::Packet& packet) {
  const auto answer = wire::decode_answer(packet.data);
  if (!answer) return;
  if (const auto* relay = std::get_if<wire::answer::Relay>(&*answer)) {
    // The socket is the page's, whichever document is shown: kept before anything else.
    if (!packet.fds.empty()) answer_sockets_.keep(relay->answer_socket, std::move(packet.fds.back()));
    return relays_.relay(*relay);
  }
  const std::uint64_t id = *wire::call_of(*answer);
  // Answers that belong to a running stream are handled by the streams and never reach the pending
  // calls.
  if (streams_.end(id, *answer)) return;
  const auto found = pending_.find(id);
  if (found == pending_.end()) return;
  // The call is taken out before it settles, so it settles once.
  std::unique_ptr<PendingCall> call = std::move(found->second);
  pending_.erase(found);
  if (const auto* head = std::get_if<wire::answer::StreamHead>(&*answer))
    return streams_.start(std::move(call), *head, packet.fds, document_.get());
  settle(*call, *answer, packet.fds);
}

void PageChannel::set_document(JSCContext* ctx, JSGlobalContextRef global) {
  if (ctx == document_.get()) return;
  relays_.set_document(ctx, global);
  document_ = GObjectRef<JSCContext>::share(ctx);
  streams_.close_other_documents(ctx);
}

// Every waiting call rejects, and so does every later one: the page's way to the shell is gone.
void PageChannel::fail(const char* why) {
  // Only the first failure counts; later ones change nothing.
  if (failure_) return;
  failure_ = why;
  outbox_.clear();
  if (read_watch_) g_source_remove(std::exchange(read_watch_, 0));
  if (write_watch_) g_source_remove(std::exchange(write_watch_, 0));
  (void)socket_.close();
  // The pending calls are moved out before rejecting, so the map is already empty, and failure_
  // already set, while the rejections run.
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, call] : pending) call->reject_with(why);
  streams_.fail_all(why);
}

}  // namespace korrin_desktop::webext
