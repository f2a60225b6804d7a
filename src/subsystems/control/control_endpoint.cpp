/*
 * Admits or refuses each HTTP request to the control server and relays each admitted JSON-RPC
 * message to the hub page. control_accept_loop hands every request to handle_control_request. That
 * function settles everything the head can decide (length, host, Origin, path, token, query,
 * method, content type) before reading the body. It then parses the body, picks or opens a
 * session, relays the message with relay_to_hub and writes the answer through respond_json.
 * Sessions of both paths share the server's one table, read and changed only under session_mutex,
 * and every refusal is a JSON-RPC error body sent through refuse.
 */
#include "control/control_endpoint.hpp"

#include <algorithm>
#include <chrono>

#include "control/control_token.hpp"
#include "control/relay.hpp"
#include "control/rpc_error.hpp"
#include "app/reply.hpp"
#include "base/ascii.hpp"
#include "net/header_lookup.hpp"

namespace korrin_desktop::control {
namespace {

using nlohmann::json;
using platform::HttpHeaders;
using platform::IncomingRequest;

constexpr std::string_view kTokenNeeded = "A valid token is needed (Authorization: Bearer \xE2\x80\xA6)";


// Every refusal carries a JSON-RPC error object as its body, with the given status and any extra
// headers placed after the fixed ones.
void refuse(IncomingRequest& request, int status, const json& id, std::int64_t code, std::string_view message,
            const HttpHeaders& extra = {}) {
  respond_json(request, status, rpc_error(id, code, message), extra);
}

void too_large(IncomingRequest& request) {
  // No id is known here because the body is never parsed; Connection: close tells the client not
  // to send another request on this connection.
  refuse(request, 413, json(), kRefused, "Too large", {{"Connection", "close"}});
}

// Only an exact host with this port passes after lowering: for port 8080, "LOCALHOST:8080" passes,
// while "localhost" without a port or "[::1]:8080" is refused.
bool host_is_ours(const HttpHeaders& headers, std::uint16_t port) {
  const std::string host = platform::ascii_lower(header_value(headers, "Host").value_or(""));
  const std::string suffix = ":" + std::to_string(port);
  return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
}

// "Bearer " and the live token, compared to the last byte whatever differs on the way.
bool token_matches(const std::optional<std::string>& authorization, const std::string& token) {
  // An empty live token would let "Bearer " alone match, so it admits nothing.
  if (!authorization || token.empty()) return false;
  constexpr std::string_view kScheme = "Bearer ";
  // A length mismatch returns early, so only the token's length, not its bytes, affects the time
  // taken.
  if (authorization->size() != token.size() + kScheme.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < authorization->size(); ++i) {
    // The scheme is matched with its case, so "bearer TOKEN" is refused.
    const char expected = i < kScheme.size() ? kScheme[i] : token[i - kScheme.size()];
    diff |= static_cast<unsigned char>((*authorization)[i] ^ expected);
  }
  return diff == 0;
}

bool json_content_type(const HttpHeaders& headers) {
  const std::string type = platform::ascii_lower(header_value(headers, "Content-Type").value_or(""));
  constexpr std::string_view kJson = "application/json";
  if (type == kJson) return true;
  // Parameters count only after ';' or a space: "application/json; charset=utf-8" passes, while
  // "application/jsonx" and "application/json-seq" do not.
  return type.size() > kJson.size() && type.starts_with(kJson) &&
         (type[kJson.size()] == ';' || type[kJson.size()] == ' ');
}

// The `code` of an error answer, when the answer is an object whose `error` is an object with an
// integer code that fits in 64 signed bits.
std::optional<std::int64_t> error_code(const std::optional<json>& answer) {
  if (!answer || !answer->is_object()) return std::nullopt;
  const auto error = answer->find("error");
  if (error == answer->end() || !error->is_object()) return std::nullopt;
  const auto code = error->find("code");
  if (code == error->end()) return std::nullopt;
  if (code->is_number_unsigned()) {
    const auto value = code->get<std::uint64_t>();
    // A code such as 2^63 fits no signed 64-bit value and gives none.
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  // A fractional code such as 1.5 matches neither branch and gives none.
  if (code->is_number_integer()) return code->get<std::int64_t>();
  return std::nullopt;
}

// A session removed meanwhile, for instance evicted by another thread's initialize, stays absent
// and is not recreated.
void touch(ControlServer& server, const std::string& id) {
  std::scoped_lock lock(server.session_mutex);
  if (auto it = server.sessions.find(id); it != server.sessions.end())
    it->second.last_use = std::chrono::steady_clock::now();
}

std::string open_mcp_session(ControlServer& server) {
  std::scoped_lock lock(server.session_mutex);
  // At the cap, the least recently used session of either path is dropped before the new one is
  // added.
  if (server.sessions.size() >= kMaxSessions)
    if (auto oldest = oldest_session(server.sessions)) server.sessions.erase(*oldest);
  auto id = new_session_id();
  server.sessions[id] = ControlSession{std::chrono::steady_clock::now()};
  return id;
}

std::string open_control_session(ControlServer& server, const HttpHeaders& headers) {
  // A header value "my agent!" becomes "myagent"; one that cleans to nothing, such as "!!!", falls
  // back to "control", giving the id "control:control".
  std::string name = clean_session_name(default_session_name(header_value(headers, "X-Korrin-Session")));
  if (name.empty()) name = "control";
  std::string id = "control:" + name;
  std::scoped_lock lock(server.session_mutex);
  // try_emplace keeps an existing entry, so every request that names the same session shares it;
  // touch refreshes its time afterwards.
  server.sessions.try_emplace(id, ControlSession{std::chrono::steady_clock::now()});
  return id;
}

// The body as one JSON value, or a discarded one. The JSON reader takes a NUL for the end of its
// input, so a NUL (never JSON, not even inside a string) would let bytes after the value through.
json parse_message(std::string_view body) {
  // The depth check runs before parsing, so nothing deeper than kMaxDepth becomes a tree that
  // later writing out would recurse through.
  if (body.find('\0') != std::string_view::npos || nested_deeper_than(body, kMaxDepth))
    return json(json::value_t::discarded);
  // With exceptions off, invalid text yields a discarded value instead of throwing.
  return json::parse(body, nullptr, false);
}

bool has_session(ControlServer& server, const std::string& id) {
  std::scoped_lock lock(server.session_mutex);
  return server.sessions.contains(id);
}

}  // namespace

bool control_accept_loop(std::shared_ptr<ControlServer> server, platform::App& app) {
  // The HTTP layer's event loop is the accept loop: it reads every head without a thread of its
  // own and runs this handler for each complete one on a thread of its own, so no thread waits
  // here.
  platform::HttpServer& http = *server->http;
  // The handler captures only a weak reference, so the loop does not keep the server alive; a
  // request that arrives after the last owner has let go is not handled here.
  return http.serve([&app, weak = std::weak_ptr<ControlServer>(server)](std::unique_ptr<IncomingRequest> request) {
    // A request holds its server to its end, also past a stop.
    if (auto held = weak.lock()) handle_control_request(std::move(request), app, held);
  });
}

void handle_control_request(std::unique_ptr<IncomingRequest> request, platform::App& app,
                            const std::shared_ptr<ControlServer>& server) {
  IncomingRequest& req = *request;
  // The null id used by refusals made before the message, and with it its id, is known.
  const json none;

  // Everything that the head decides is decided before a byte of the body is read: a body that
  // nobody may send is never held, and "100 Continue" goes out only once the head has passed.
  if (const auto length = req.content_length(); length && *length > kMaxBody) return too_large(req);
  const auto& headers = req.headers();
  // Checked before the path and the token, so a foreign host learns neither which paths exist nor
  // whether a token is right.
  if (!host_is_ours(headers, server->port)) return refuse(req, 403, none, kRefused, "Forbidden host");
  if (header_value(headers, "Origin"))
    return refuse(req, 403, none, kRefused, "Requests from web pages are refused");

  const std::string& target = req.target();
  // The query is cut off only for routing; its presence is refused after the token check, so
  // "/mcp?x" gets 401 without a token and 400 with one.
  const std::string path = target.substr(0, target.find('?'));
  const bool mcp = path == "/mcp";
  if (!mcp && path != "/control") return refuse(req, 404, none, kRefused, "Not found");
  if (!token_matches(header_value(headers, "Authorization"), server->token()))
    return refuse(req, 401, none, kRefused, kTokenNeeded, {{"WWW-Authenticate", "Bearer realm=\"Korrin Plenark\""}});
  if (target.find('?') != std::string::npos) return refuse(req, 400, none, kRefused, "No query strings");

  // Compared upper-cased, so "post" is taken as POST.
  const std::string method = platform::ascii_upper(req.method());
  const HttpHeaders allow = {{"Allow", mcp ? "POST, DELETE" : "POST"}};
  if (method == "GET")
    return refuse(req, 405, none, kRefused, "No event stream here: POST JSON-RPC messages", allow);
  if (method == "DELETE" && mcp) {
    // A DELETE reads no body: it gets 204 when the named session existed, and 404 when the header
    // is missing or names no session.
    if (end_session(*server, header_value(headers, "Mcp-Session-Id"))) return respond_json(req, 204, std::nullopt, {});
    return refuse(req, 404, none, kRefused, "No such session");
  }
  if (method != "POST") return refuse(req, 405, none, kRefused, "POST only", allow);
  if (!json_content_type(headers))
    return refuse(req, 415, none, kRefused, "Content-Type must be application/json");

  // A chunked body shows its length only as it arrives: it is cut off one byte past the limit.
  auto body = req.read_body(kMaxBody + 1);
  if (!body) return;
  // With kMaxBody at 4 MiB, a chunked body is read at most to 4 MiB plus one byte, and that extra
  // byte marks it too large.
  if (body->size() > kMaxBody) return too_large(req);

  json message = parse_message(*body);
  if (message.is_discarded()) return refuse(req, 400, none, kParseError, "Parse error");
  if (message.is_array()) return refuse(req, 400, none, kInvalidRequest, "Batches are not supported");
  if (!message.is_object()) return refuse(req, 400, none, kInvalidRequest, "Invalid request");

  // A null id still counts as present: {"id":null,"method":"x"} gets a 200 answer, while a message
  // without an id is treated as a notification.
  const bool has_id = message.contains("id");
  const json id = has_id ? message["id"] : json();
  const auto method_member = message.find("method");
  // Only a string "initialize" on /mcp opens a new session; the same method on /control is relayed
  // like any other.
  const bool initialize =
      mcp && method_member != message.end() && method_member->is_string() && *method_member == "initialize";

  std::string session;
  if (initialize) {
    session = open_mcp_session(*server);
  } else if (mcp) {
    auto header = header_value(headers, "Mcp-Session-Id");
    if (!header) return refuse(req, 400, id, kRefused, "Mcp-Session-Id is required (initialize first)");
    if (!has_session(*server, *header)) return refuse(req, 404, id, kRefused, "This session has ended; initialize again");
    session = std::move(*header);
  } else {
    session = open_control_session(*server, headers);
  }
  // Refreshing before the relay keeps a session that is in the middle of a long relay from looking
  // idle to eviction.
  touch(*server, session);

  auto outcome = relay_to_hub(app, message, session);
  // A failed relay becomes an internal error carrying the message's id; a page that answered null
  // stays none at this point.
  std::optional<json> answer = outcome ? std::move(*outcome) : std::optional<json>(rpc_error(id, kInternalError, "Internal error"));

  // An initialize answered with any error leaves no session behind, and any answer with
  // kSessionEnded drops the session on this side too; the header below still names the id.
  if (const auto code = error_code(answer); code && (initialize || *code == kSessionEnded)) end_session(*server, session);

  HttpHeaders extra;
  if (mcp) extra.push_back({"Mcp-Session-Id", session});
  // Notifications, and messages without a method such as a client's responses, get 202 with no
  // body, whatever the page answered.
  if (!has_id || method_member == message.end()) return respond_json(req, 202, std::nullopt, extra);
  // A request with an id still gets a JSON-RPC error when the page answered null.
  if (!answer) answer = rpc_error(id, kInternalError, "No answer");
  respond_json(req, 200, answer, extra);
}

void respond_json(IncomingRequest& request, int status, const std::optional<json>& body, const HttpHeaders& extra) {
  HttpHeaders headers = {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
  if (body) headers.push_back({"Content-Type", "application/json"});
  headers.insert(headers.end(), extra.begin(), extra.end());
  // Without a body an empty string is sent, as for the 202 and 204 answers.
  request.respond(status, headers, body ? platform::compact_json(*body) : std::string());
}

std::optional<std::string> header_value(const HttpHeaders& headers, std::string_view name) {
  if (const std::string* value = platform::find_header(headers, name)) return *value;
  return std::nullopt;
}

std::string default_session_name(const std::optional<std::string>& value) { return value.value_or("control"); }

std::string clean_session_name(std::string_view text) {
  std::string out;
  std::size_t characters = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // A UTF-8 continuation byte belongs to the character before it.
    if ((c & 0xC0) != 0x80 && ++characters > 64) break;
    if (platform::is_ascii_alnum(ch) || ch == '-' || ch == '_') out += ch;
  }
  return out;
}

std::optional<std::string> oldest_session(const SessionTable& sessions) {
  // On equal last-use times, the first id in key order is chosen.
  const auto oldest = std::ranges::min_element(
      sessions, [](const auto& a, const auto& b) { return a.second.last_use < b.second.last_use; });
  if (oldest == sessions.end()) return std::nullopt;
  return oldest->first;
}

bool end_session(ControlServer& server, const std::optional<std::string>& id) {
  if (!id) return false;
  std::scoped_lock lock(server.session_mutex);
  return server.sessions.erase(*id) > 0;
}

// Brackets inside strings, escaped quotes included, are skipped, so {"a":"[[["} has depth 1; a
// closer at depth 0 is ignored rather than wrapping below zero.
bool nested_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if ((c == '[' || c == '{') && ++depth > limit) return true;
    else if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  return false;
}

}  // namespace korrin_desktop::control
