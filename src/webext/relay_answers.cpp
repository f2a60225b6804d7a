// The page's answer sockets (relay_answers.hpp).

#include "relay_answers.hpp"

#include <glib-unix.h>

#include "invoke_wire.hpp"
#include "relay_reply.hpp"

namespace korrin_desktop::webext {

namespace wire = korrin_desktop::platform::wire;

// Each kept socket lives on the heap, so its address stays fixed while its watches hold it as
// their data; owner and key let on_closed erase it.
struct AnswerSockets::Socket {
  AnswerSockets* owner;
  std::uint64_t key;
  platform::UniqueFd socket;
  guint watch = 0;  // for the shell's end closing
  // Answers that the socket had no room for yet, and the watch that sends them once it has.
  wire::Outbox outbox;
  guint write_watch = 0;

  Socket(AnswerSockets* o, std::uint64_t k, platform::UniqueFd fd) : owner(o), key(k), socket(std::move(fd)) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  // Removing watches still registered keeps them from firing on a freed Socket; a watch that ended
  // by returning G_SOURCE_REMOVE has already zeroed its field.
  ~Socket() {
    if (watch) g_source_remove(watch);
    if (write_watch) g_source_remove(write_watch);
  }
};

AnswerSockets::AnswerSockets() = default;
AnswerSockets::~AnswerSockets() = default;

void AnswerSockets::keep(std::uint64_t key, platform::UniqueFd socket) {
  auto kept = std::make_unique<Socket>(this, key, std::move(socket));
  kept->watch = g_unix_fd_add(kept->socket.get(), static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR), on_closed, kept.get());
  // A second keep under the same key replaces the old Socket, whose destruction removes its
  // watches and closes its descriptor.
  sockets_.insert_or_assign(key, std::move(kept));
}

gboolean AnswerSockets::on_closed(gint, GIOCondition, gpointer data) {
  auto* closed = static_cast<Socket*>(data);
  closed->watch = 0;  // removed by returning so
  // This destroys the Socket, so nothing may touch `closed` afterwards.
  closed->owner->sockets_.erase(closed->key);
  return G_SOURCE_REMOVE;
}

void AnswerSockets::send(std::uint64_t key, std::uint64_t relay_id, std::string_view text) {
  const auto found = sockets_.find(key);
  // An unknown key (closed or never kept) drops the answer.
  if (found == sockets_.end()) return;
  Socket& answer = *found->second;
  auto sent = answer.outbox.send(answer.socket.get(), wire::relay_answer_packet(relay_id, text), {});
  if (sent == wire::SendResult::Failed)
    sent = answer.outbox.send(answer.socket.get(), wire::relay_refusal_packet(relay_id, "the answer could not be sent"), {});
  // Only one write watch per socket; later sends that block just queue behind it.
  if (sent == wire::SendResult::WouldBlock && answer.write_watch == 0)
    answer.write_watch = g_unix_fd_add(answer.socket.get(), G_IO_OUT, on_writable, &answer);
}

gboolean AnswerSockets::on_writable(gint fd, GIOCondition, gpointer data) {
  auto* answer = static_cast<Socket*>(data);
  // A flush that fails also ends the watch.
  if (answer->outbox.flush(fd) == wire::SendResult::WouldBlock) return G_SOURCE_CONTINUE;
  answer->write_watch = 0;  // removed by returning so
  return G_SOURCE_REMOVE;
}

}  // namespace korrin_desktop::webext
