#pragma once
// The page's ends of the sockets on which it answers relayed control messages straight to the
// request threads that wait for them (the shell's side is platform/app/relay_answers.hpp). Each
// is kept under the key the shell gave it until the shell closes its end.
//
//   answers.keep(key, std::move(socket));       // with the first relay that names the key
//   answers.send(key, relay_id, reply_text);    // one packet; waits in the socket's outbox if full

#include <glib.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "unique_fd.hpp"

namespace korrin_desktop::webext {

class AnswerSockets {
 public:
  AnswerSockets();
  AnswerSockets(const AnswerSockets&) = delete;
  AnswerSockets& operator=(const AnswerSockets&) = delete;
  ~AnswerSockets();

  void keep(std::uint64_t key, platform::UniqueFd socket);
  // Sends a document's answer to relay `relay_id` as one packet on the socket of `key`; the
  // request thread judges it. A socket that has no room now (late answers to earlier relays fill
  // it while no relay reads it) keeps the answer in its outbox until the relay that waits there
  // has read them. An answer that cannot go at all (no memory file for a long one) goes as a
  // refusal, which fails its relay at once; a socket that fails even so has lost its shell end,
  // and with it the relay.
  void send(std::uint64_t key, std::uint64_t relay_id, std::string_view text);

 private:
  struct Socket;
  static gboolean on_closed(gint, GIOCondition, gpointer data);
  static gboolean on_writable(gint fd, GIOCondition, gpointer data);

  std::unordered_map<std::uint64_t, std::unique_ptr<Socket>> sockets_;
};

}  // namespace korrin_desktop::webext
