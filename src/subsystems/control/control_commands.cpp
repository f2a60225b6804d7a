/*
 * Runs the hub page's commands for the local control server. Each command first passes hub_only,
 * except kr_control_reply, which checks only the window. The commands that touch the running
 * server take the server-slot lock first: start binds a loopback port and launches the accept
 * loop, while stop and new_token end every session. reply moves a waiting relay's entry out of
 * pending and sends the page's answer on its channel. The token outlives a stop in
 * remembered_token, so a restarted server reuses it until new_token replaces it.
 */
#include "control/control_commands.hpp"

#include <memory>
#include <string>

#include "control/control_endpoint.hpp"
#include "control/control_server.hpp"
#include "control/control_token.hpp"
#include "control/rpc_error.hpp"
#include "net/http_server.hpp"
#include "base/main_thread.hpp"
#include "wire/shell_names.hpp"

namespace korrin_desktop::control {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::unique_ptr<platform::HttpServer> bind_first_free_port() {
  // Ports are tried in order from 47615 to 47634; the first that binds wins, and nullptr means
  // that all twenty were taken.
  for (std::uint16_t i = 0; i < kPortCount; ++i) {
    auto server = platform::HttpServer::bind_loopback(static_cast<std::uint16_t>(kFirstPort + i));
    if (server) return std::move(*server);
  }
  return nullptr;
}

std::string remembered_or_new_token(Control& ctl) {
  std::scoped_lock lock(ctl.token_mutex);
  // The token is made on first use and then kept, so each later start reuses it.
  if (!ctl.remembered_token) ctl.remembered_token = new_control_token();
  return *ctl.remembered_token;
}

void end_all_sessions(ControlServer& server) {
  // Clearing the map under the session lock ends all sessions at once; the callers hold the slot
  // lock, the one lock allowed above it.
  std::scoped_lock lock(server.session_mutex);
  server.sessions.clear();
}

}  // namespace

ordered_json server_info(ControlServer& server) {
  ordered_json info = ordered_json::object();
  info["port"] = server.port;
  info["running"] = true;
  info["token"] = server.token();
  info["url"] = "http://127.0.0.1:" + std::to_string(server.port) + "/mcp";
  return info;
}

std::expected<void, std::string> hub_only(std::string_view window, bool suite_mode) {
  if (!suite_mode) return std::unexpected(std::string("off: not the suite"));
  if (window != platform::kMainLabel) return std::unexpected(std::string("not_allowed: only the hub"));
  return {};
}

std::expected<ordered_json, std::string> kr_control_start(platform::App& app, std::string_view window,
                                                          const windows::Suite& suite, Control& ctl) {
  platform::assert_main_thread();
  if (auto allowed = hub_only(window, suite.suite_mode); !allowed) return std::unexpected(allowed.error());
  std::scoped_lock slot(ctl.server_mutex);
  // With a live server, start changes nothing and returns the same description again.
  if (ctl.server && !ctl.server->listener_failed()) return server_info(*ctl.server);
  // A server whose listener failed takes nothing more: it is dropped as a stop would, and a new
  // one bound in its place with the same token.
  if (auto failed = std::move(ctl.server)) end_all_sessions(*failed);

  auto http = bind_first_free_port();
  if (!http) return std::unexpected("no free port near " + std::to_string(kFirstPort));
  const std::uint16_t port = http->port();
  // The token lock is taken inside the held slot lock, the nesting that control.hpp allows.
  auto server = std::make_shared<ControlServer>(std::move(http), remembered_or_new_token(ctl), port);
  // Without a loop the server is dropped here, which closes its socket; the slot stays empty.
  if (!control_accept_loop(server, app)) return std::unexpected(std::string("the control server could not start"));
  ctl.server = server;
  return server_info(*server);
}

std::expected<json, std::string> kr_control_stop(std::string_view window, const windows::Suite& suite, Control& ctl) {
  if (auto allowed = hub_only(window, suite.suite_mode); !allowed) return std::unexpected(allowed.error());
  std::scoped_lock slot(ctl.server_mutex);
  if (auto server = std::move(ctl.server)) {
    // The slot is emptied first; unblocking the listener and ending the sessions then stop the
    // server that was removed.
    server->http->unblock();
    end_all_sessions(*server);
  }
  // Stopping with no server is no error: the answer is null either way.
  return json(nullptr);
}

std::expected<ordered_json, std::string> kr_control_server(std::string_view window, const windows::Suite& suite,
                                                           Control& ctl) {
  if (auto allowed = hub_only(window, suite.suite_mode); !allowed) return std::unexpected(allowed.error());
  std::scoped_lock slot(ctl.server_mutex);
  // A server whose listener failed is not running, whatever the slot holds.
  if (ctl.server && !ctl.server->listener_failed()) return server_info(*ctl.server);
  ordered_json stopped = ordered_json::object();
  stopped["running"] = false;
  return stopped;
}

std::expected<json, std::string> kr_control_new_token(std::string_view window, const windows::Suite& suite,
                                                      Control& ctl) {
  if (auto allowed = hub_only(window, suite.suite_mode); !allowed) return std::unexpected(allowed.error());
  std::string token = new_control_token();
  {
    // The remembered token is set and its lock released before the slot lock is taken, so the
    // token lock is never held while waiting for the slot.
    std::scoped_lock lock(ctl.token_mutex);
    ctl.remembered_token = token;
  }
  std::scoped_lock slot(ctl.server_mutex);
  if (ctl.server) {
    {
      std::scoped_lock lock(ctl.server->token_mutex);
      // The running server switches to the new token, and the sessions opened under the old token
      // are ended.
      ctl.server->live_token = token;
    }
    end_all_sessions(*ctl.server);
  }
  return json(std::move(token));
}

std::expected<json, std::string> kr_control_drop_session(std::string_view window, const windows::Suite& suite,
                                                         Control& ctl, const std::string& id) {
  if (auto allowed = hub_only(window, suite.suite_mode); !allowed) return std::unexpected(allowed.error());
  std::scoped_lock slot(ctl.server_mutex);
  // With no server there is no session to drop, so the answer is false.
  if (!ctl.server) return json(false);
  return json(end_session(*ctl.server, id));
}

std::expected<json, std::string> kr_control_reply(std::string_view window, Control& ctl, std::uint64_t id,
                                                  std::optional<json> answer, std::optional<bool> missing) {
  if (window != platform::kMainLabel) return std::unexpected(std::string("not_allowed: only the hub"));
  std::optional<PendingReply> entry;
  {
    // The entry is moved out and the lock released before sending, so no lock is held while the
    // channel is written to.
    std::scoped_lock lock(ctl.pending_mutex);
    if (auto it = ctl.pending.find(id); it != ctl.pending.end()) {
      entry = std::move(it->second);
      ctl.pending.erase(it);
    }
  }
  // An id that no relay waits for, whether already answered or never made, gets a null answer
  // instead of an error.
  if (!entry) return json(nullptr);
  // missing replaces whatever answer came with an rpc_error for the relay's message id, using
  // kInternalError and kHubNotListening.
  if (missing.value_or(false)) answer = rpc_error(entry->message_id, kInternalError, kHubNotListening);
  // A JSON null answer is sent as no answer at all.
  if (answer && answer->is_null()) answer.reset();
  entry->channel->send(std::move(answer));
  return json(nullptr);
}

}  // namespace korrin_desktop::control
