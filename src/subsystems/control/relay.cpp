#include "control/relay.hpp"

#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "app/invoke.hpp"
#include "app/reply.hpp"
#include "app/window.hpp"
#include "base/main_thread.hpp"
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

// Takes the relay's entry out of `pending`, if it is still there, when the relay ends by any way.
class PendingEntry {
 public:
  PendingEntry(Control& ctl, std::uint64_t id) : ctl_(ctl), id_(id) {}
  PendingEntry(const PendingEntry&) = delete;
  PendingEntry& operator=(const PendingEntry&) = delete;
  ~PendingEntry() {
    std::scoped_lock lock(ctl_.pending_mutex);
    ctl_.pending.erase(id_);
  }

 private:
  Control& ctl_;
  std::uint64_t id_;
};

const json& id_of(const json& message) {
  static const json kNone;
  if (!message.is_object()) return kNone;
  const auto found = message.find("id");
  return found == message.end() ? kNone : *found;
}

// Request thread: the way before the hub page has an invoke socket (or when no answer socket could
// be made): the main thread has WebKit evaluate the relay script, and the page's answer arrives
// as the command `kr_control_reply`, which finds the relay's entry in `pending`.
std::optional<PageAnswer> relay_by_script(platform::App& app, Control& ctl, std::uint64_t relay_id,
                                          const json& message, const std::string& session_id,
                                          steady_clock::time_point deadline, std::string& failure) {
  auto channel = std::make_shared<RelayChannel>();
  {
    std::scoped_lock lock(ctl.pending_mutex);
    ctl.pending.emplace(relay_id, PendingReply{channel, id_of(message)});
  }
  PendingEntry entry(ctl, relay_id);
  platform::run_on_main([&app, channel, script = relay_script(relay_id, message, session_id)] {
    platform::Window* hub = app.get_window(platform::kMainLabel);
    if (hub == nullptr || hub->webview() == nullptr || !hub->accepts_commands()) {
      channel->send(std::unexpected(std::string("no hub window")));
      return;
    }
    hub->eval(script);
  });
  auto got = channel->wait_until(deadline);
  if (!got) return std::nullopt;
  if (!*got) {
    failure = got->error();
    return std::nullopt;
  }
  return std::move(**got);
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

std::string relay_script(std::uint64_t relay_id, const json& message, std::string_view session_id) {
  const std::string id = std::to_string(relay_id);
  std::string script;
  script.reserve(160 + session_id.size() + 64);
  script += "window.__krDesktopControl?window.__krDesktopControl(";
  script += id;
  script += ',';
  script += platform::compact_json(json(platform::compact_json(message)));
  script += ",{id:";
  script += platform::compact_json(json(session_id));
  script += "}):window.";
  script += platform::kInvokeFunction;
  script += "('kr_control_reply',{id:";
  script += id;
  script += ",answer:null,missing:true})";
  return script;
}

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
    const auto got = wire::decode_answer((*packet)->data);
    if (!got) return std::unexpected(AnswerWaitEnd::broken);
    if (got->id != relay_id) continue;
    if (got->kind == wire::Answer::Kind::Json)
      if (auto answer = read_relay_answer(got->text, relay_id, message_id)) return std::move(*answer);
    return std::unexpected(AnswerWaitEnd::refused);
  }
}

std::expected<PageAnswer, std::string> relay_to_hub(platform::App& app, const json& message,
                                                    const std::string& session_id) {
  auto& ctl = app.state().get<Control>();
  const std::uint64_t relay_id = ctl.next_id.fetch_add(1) + 1;
  const auto deadline = steady_clock::now() + kRelayTimeout;

  auto lease = platform::push_relay_to_window(platform::kMainLabel, relay_id, session_id,
                                              platform::compact_json(message));
  if (!lease) {
    std::string failure = "no answer from the hub page in time";
    auto answer = relay_by_script(app, ctl, relay_id, message, session_id, deadline, failure);
    if (!answer) return std::unexpected(std::move(failure));
    return std::move(*answer);
  }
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
