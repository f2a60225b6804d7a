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
  // Guarded by pending_mutex; by relay id. Only relays sent by script wait here: one handed to the
  // page on its invoke socket waits on a socket of its own, out of reach of `kr_control_reply`.
  std::map<std::uint64_t, PendingReply> pending;

  // Each relay adds one and uses the new value: the first id is 1. Never reset.
  std::atomic<std::uint64_t> next_id{0};
};

}  // namespace korrin_desktop::control
