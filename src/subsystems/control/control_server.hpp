#pragma once
// One running control server, shared by the `Control` slot and every request thread of that
// server (the HTTP layer's event loop holds only a weak reference); it lives, and with it the
// listening socket, until the last of them lets go.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "net/http_server.hpp"

namespace korrin_desktop::control {

// A session of `/mcp` or `/control`: when it was last used.
struct ControlSession {
  std::chrono::steady_clock::time_point last_use;
};

using SessionTable = std::map<std::string, ControlSession>;

struct ControlServer {
  ControlServer(std::unique_ptr<platform::HttpServer> http_, std::string token, std::uint16_t port_)
      : http(std::move(http_)), live_token(std::move(token)), port(port_) {}

  [[nodiscard]] std::string token() {
    std::scoped_lock lock(token_mutex);
    return live_token;
  }

  // Whether the listening socket failed after the start: such a server takes no request any more,
  // and the commands treat it as stopped.
  [[nodiscard]] bool listener_failed() const { return http->stopped() == platform::HttpStop::failed; }

  const std::unique_ptr<platform::HttpServer> http;

  std::mutex token_mutex;
  std::string live_token;  // guarded by token_mutex: what every request must present

  std::mutex session_mutex;
  SessionTable sessions;  // guarded by session_mutex: both paths' sessions, by id

  const std::uint16_t port;
};

// {"port":P,"running":true,"token":"…","url":"http://127.0.0.1:P/mcp"}, the token read under the
// server's token lock.
[[nodiscard]] nlohmann::ordered_json server_info(ControlServer& server);

}  // namespace korrin_desktop::control
