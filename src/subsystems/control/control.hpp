#pragma once
// Shared state of the local control server: the remembered token, the running server, the relays
// that wait for the hub page's answer and the relay counter. Created empty at start.
//
// Lock order: the server-slot lock is the only one under which another of these locks is taken
// (the remembered-token lock, and a running server's token or session lock, one at a time). The
// `pending` lock and a server's token and session locks are never held together; each is held for
// one look-up or change. No lock is held across GTK, WebKit, the network or a wait.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "control/pending_reply.hpp"

namespace korrin_desktop::control {

struct ControlServer;

struct Control {
  std::mutex token_mutex;
  std::optional<std::string> remembered_token;  // guarded by token_mutex; never written to disk

  std::mutex server_mutex;
  std::shared_ptr<ControlServer> server;  // guarded by server_mutex: the running server, if any

  std::mutex pending_mutex;
  // Guarded by pending_mutex; by relay id: the relays that `kr_control_reply` answers. A relay
  // handed to the hub page on its invoke socket waits on an answer socket of its own instead, and
  // the page's extension writes each document's replies to its own relays there, so that a
  // reloaded page's replies change nothing. What reaches the command is a reply that no relay
  // waits for; it finds no entry and is dropped, as the command's rules say.
  std::map<std::uint64_t, PendingReply> pending;

  // Each relay adds one and uses the new value: the first id is 1. Never reset.
  std::atomic<std::uint64_t> next_id{0};
};

}  // namespace korrin_desktop::control
