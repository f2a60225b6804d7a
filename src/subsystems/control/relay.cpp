#include "control/relay.hpp"

#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "app/invoke.hpp"
#include "app/reply.hpp"
#include "app/window.hpp"
#include "base/main_thread.hpp"
#include "base/one_shot.hpp"
#include "base/strict_json.hpp"
#include "control/control.hpp"
#include "control/control_endpoint.hpp"
#include "control/rpc_error.hpp"
#include "wire/invoke_wire.hpp"
#include "wire/relay_reply.hpp"
#include "wire/shell_names.hpp"

namespace korrin_desktop::control {
namespace {

using nlohmann::json;
using std::chrono::steady_clock;
namespace wire = platform::wire;

const json& id_of(const json& message) {
  static const json kNone;
  if (!message.is_object()) return kNone;
  const auto found = message.find("id");
  return found == message.end() ? kNone : *found;
}

// Request thread: whether the hub window is there, asked of the main thread; false too when the
// main thread has not answered by `deadline`.
bool hub_window_exists(platform::App& app, steady_clock::time_point deadline) {
  auto answer = std::make_shared<platform::OneShot<bool>>();
  platform::run_on_main([&app, answer] {
    platform::Window* hub = app.get_window(platform::kMainLabel);
    answer->send(hub != nullptr && hub->webview() != nullptr);
  });
  return answer->wait_until(deadline).value_or(false);
}

// Request thread: hands the message to the hub page and lends the relay an answer socket. A hub
// window whose page has no invoke socket yet (it asks for one as soon as WebKit has made the
// page, and again for a page that replaces one whose process ended) is waited for, within the
// relay's time.
std::expected<platform::RelayAnswerSockets::Lease, std::string> hand_to_hub(platform::App& app, std::uint64_t relay_id,
                                                                            const std::string& session_id,
                                                                            const std::string& message_json,
                                                                            steady_clock::time_point deadline) {
  for (;;) {
    platform::PageSocketWait wait(std::string(platform::kMainLabel));
    auto lease = platform::push_relay_to_window(platform::kMainLabel, relay_id, session_id, message_json);
    if (lease) return std::move(*lease);
    if (lease.error() == platform::RelayNotSent::no_answer_socket)
      return std::unexpected(std::string("no socket for the hub page's answer"));
    if (!hub_window_exists(app, deadline)) return std::unexpected(std::string("no hub window"));
    if (!wait.wait_until(deadline)) return std::unexpected(std::string("the hub page had no socket in time"));
  }
}

// The answer in the one form the page's bridge writes, {"id":ID,"answer":VALUE}, read without
// building a tree that is thrown away: the same answer that the strict reading gives, or none
// when the text is in any other form, which that reading then judges.
std::optional<PageAnswer> read_bridge_answer(std::string_view text, std::uint64_t relay_id) {
  constexpr std::string_view kAnswer = ",\"answer\":";
  const auto head = wire::relay_reply_head(text);
  if (!head || head->id != relay_id || !head->rest.ends_with('}')) return std::nullopt;
  std::string_view value = head->rest.substr(0, head->rest.size() - 1);
  if (!value.starts_with(kAnswer)) return std::nullopt;
  value.remove_prefix(kAnswer.size());
  // The JSON reader skips a byte-order mark at the start of its input, where it is no JSON here.
  if (value.empty() || value.front() == '\xEF' || nested_deeper_than(value, kMaxAnswerDepth - 1)) return std::nullopt;
  json answer = json::parse(value, nullptr, false);
  if (answer.is_discarded()) return std::nullopt;
  if (answer.is_null()) return PageAnswer();
  return PageAnswer(std::move(answer));
}

}  // namespace

std::optional<PageAnswer> read_relay_answer(std::string_view text, std::uint64_t relay_id, const json& message_id) {
  if (auto answer = read_bridge_answer(text, relay_id)) return answer;
  static constexpr std::string_view kFields[] = {"id", "answer", "missing"};
  const auto doc = platform::parse_strict_json(text, kMaxAnswerDepth);
  if (!doc || doc->object() == nullptr) return std::nullopt;
  const auto fields = platform::read_record(*doc, kFields, "kr_control_reply");
  if (!fields) return std::nullopt;
  const platform::JsonValue* id = (*fields)[0];
  const platform::JsonValue* answer = (*fields)[1];
  const platform::JsonValue* missing = (*fields)[2];
  if (id == nullptr) return std::nullopt;
  if (const auto value = platform::as_u64(*id); !value || *value != relay_id) return std::nullopt;
  bool hub_missing = false;
  if (missing != nullptr && !missing->is_null()) {
    const auto flag = platform::as_bool(*missing);
    if (!flag) return std::nullopt;
    hub_missing = *flag;
  }
  if (hub_missing) return PageAnswer(rpc_error(message_id, kInternalError, kHubNotListening));
  if (answer == nullptr || answer->is_null()) return PageAnswer();
  return PageAnswer(platform::to_nlohmann(*answer));
}

std::expected<PageAnswer, AnswerWaitEnd> wait_for_answer(int fd, std::uint64_t relay_id, const json& message_id,
                                                         steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) return std::unexpected(AnswerWaitEnd::timed_out);
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    const int n = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(AnswerWaitEnd::broken);
    if (n == 0) continue;
    // A socket that has closed reads as an error once what it held is read.
    auto packet = wire::receive(fd, wire::kMaxRelayAnswerPacket);
    if (!packet) return std::unexpected(AnswerWaitEnd::broken);
    if (!*packet) continue;
    const auto got = wire::decode_relay_reply((*packet)->data);
    if (!got) return std::unexpected(AnswerWaitEnd::broken);
    const auto* answer = std::get_if<wire::RelayAnswer>(&*got);
    const std::uint64_t relay = answer != nullptr ? answer->relay : std::get<wire::RelayRefusal>(*got).relay;
    if (relay != relay_id) continue;
    if (answer != nullptr)
      if (auto taken = read_relay_answer(answer->text, relay_id, message_id)) return std::move(*taken);
    return std::unexpected(AnswerWaitEnd::refused);
  }
}

std::expected<PageAnswer, std::string> relay_to_hub(platform::App& app, const json& message,
                                                    const std::string& session_id) {
  auto& ctl = app.state().get<Control>();
  const std::uint64_t relay_id = ctl.next_id.fetch_add(1) + 1;
  const auto deadline = steady_clock::now() + kRelayTimeout;

  auto lease = hand_to_hub(app, relay_id, session_id, platform::compact_json(message), deadline);
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto answer = wait_for_answer(lease->fd(), relay_id, id_of(message), deadline);
  if (answer) return std::move(*answer);
  switch (answer.error()) {
    case AnswerWaitEnd::refused:
      return std::unexpected(std::string("the hub page's answer could not be taken"));
    case AnswerWaitEnd::broken:
      lease->discard();
      return std::unexpected(std::string("the hub page's answer socket closed"));
    case AnswerWaitEnd::timed_out:
      // A late answer may still come on it, for a relay that no longer waits.
      lease->discard();
      return std::unexpected(std::string("no answer from the hub page in time"));
  }
  std::abort();
}

}  // namespace korrin_desktop::control
