#pragma once
// The relay of one admitted JSON-RPC message into the hub page and of its answer back.
//
//   auto outcome = relay_to_hub(app, message, "control:agent");   // on a request thread
//   if (!outcome) ...                    // failed: no hub window, an answer that cannot be
//                                        // taken, the page gone, or no answer within 120 s
//   else if (!*outcome) ...              // the page answered null
//   else use(**outcome);                 // the page's answer
//
// The message goes to the hub window (`main`) as the shell's own compact JSON text of it (the
// members of every object in ascending byte order of their keys), on the page's invoke socket as
// data for `window.__krDesktopControl`, which parses it: the page reads the message the shell
// read, whatever the client's text looked like. The relay borrows one of the page's answer
// sockets (platform/app/relay_answers.hpp) and names it in the packet. The page's extension hands
// the message to the document shown, with a function that writes the document's answer on that
// socket: the answer reaches the waiting request thread without a stop on the shell's main
// thread. An answer that the shell cannot take, and a socket that closes (the page has gone), end
// the relay at once as failed. A document that goes while its page stays (a reload, a page that
// navigates away) can no longer answer its relays, which wait out their time.
//
// A hub window whose page has no invoke socket yet (the short while after WebKit made it) is
// waited for within the relay's time; without a hub window the relay fails at once.
//
// A page's `kr_control_reply` for one of its relays never reaches the shell as a command: the
// extension writes it on the relay's answer socket. One that does reach the command is for a relay
// that the page can no longer answer (its document went); it finds nothing in `Control::pending`.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "wire/relay_reply.hpp"

namespace korrin_desktop::control {

inline constexpr std::chrono::seconds kRelayTimeout{120};

// The page's answer to a relay: a JSON value, or none when the page answered null.
using PageAnswer = std::optional<nlohmann::json>;

// The longest reply text of a page's answer that a request thread reads: a page that echoes the
// largest message the endpoint takes (4 MiB) stays far below it, and a web process that sends
// more fails its relay, and costs the shell no memory.
inline constexpr std::uint64_t kMaxAnswerBytes = platform::wire::kMaxRelayAnswer;
// The deepest reply text a request thread reads, its {id, answer} envelope included, so an answer
// may nest arrays and objects 4095 deep: it may hold the relayed message (at most 1000 levels) a
// few times over, and writing it out recurses once per level on the request thread.
inline constexpr std::size_t kMaxAnswerDepth = 4096;

// Reads the argument text of a `kr_control_reply` that came on relay `relay_id`'s own socket, by
// that command's rules: an object with `id` (equal to the relay's), `answer` (optional, any
// value) and `missing` (optional, a bool), read strictly. "missing" makes the hub-not-listening
// error with `message_id`. None for anything else, which the shell cannot take.
[[nodiscard]] std::optional<PageAnswer> read_relay_answer(std::string_view text, std::uint64_t relay_id,
                                                            const nlohmann::json& message_id);

// How a wait on an answer socket ended without an answer.
enum class AnswerWaitEnd {
  refused,    // the page's answer to this relay came, and the shell cannot take it
  broken,     // the socket closed (the page has gone) or sent what is no answer packet
  timed_out,  // nothing for this relay came before the deadline
};

// Request thread: reads the packets of a relay's answer socket `fd` (non-blocking) until the one
// for relay `relay_id` has come or `deadline` has passed. Packets of other relays (late answers
// to relays that lent the socket before) are read past.
[[nodiscard]] std::expected<PageAnswer, AnswerWaitEnd> wait_for_answer(int fd, std::uint64_t relay_id,
                                                                       const nlohmann::json& message_id,
                                                                       std::chrono::steady_clock::time_point deadline);

// Runs on a request thread, never on the main thread; blocks for at most kRelayTimeout.
[[nodiscard]] std::expected<PageAnswer, std::string> relay_to_hub(platform::App& app, const nlohmann::json& message,
                                                                  const std::string& session_id);

}  // namespace korrin_desktop::control
