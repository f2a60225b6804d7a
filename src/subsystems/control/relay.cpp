#include "control/relay.hpp"

#include <memory>

#include "control/control.hpp"
#include "app/reply.hpp"
#include "app/invoke.hpp"
#include "base/main_thread.hpp"
#include "app/window.hpp"
#include "wire/shell_names.hpp"

namespace korrin_desktop::control {
namespace {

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

}  // namespace

std::string relay_script(std::uint64_t relay_id, const nlohmann::json& message, std::string_view session_id) {
  const std::string id = std::to_string(relay_id);
  std::string script;
  script.reserve(160 + session_id.size() + 64);
  script += "window.__krDesktopControl?window.__krDesktopControl(";
  script += id;
  script += ',';
  script += platform::compact_json(nlohmann::json(platform::compact_json(message)));
  script += ",{id:";
  script += platform::compact_json(nlohmann::json(session_id));
  script += "}):window.";
  script += platform::kInvokeFunction;
  script += "('kr_control_reply',{id:";
  script += id;
  script += ",answer:null,missing:true})";
  return script;
}

std::expected<std::optional<nlohmann::json>, std::string> relay_to_hub(platform::App& app,
                                                                      const nlohmann::json& message,
                                                                      const std::string& session_id) {
  auto& ctl = app.state().get<Control>();
  const std::uint64_t relay_id = ctl.next_id.fetch_add(1) + 1;
  auto channel = std::make_shared<RelayChannel>();
  const auto message_id = message.is_object() && message.contains("id") ? message["id"] : nlohmann::json();
  {
    std::scoped_lock lock(ctl.pending_mutex);
    ctl.pending.emplace(relay_id, PendingReply{channel, message_id});
  }
  PendingEntry entry(ctl, relay_id);

  // Straight onto the hub page's invoke socket when it has one, without waking the main thread;
  // otherwise the main thread looks for the hub window and has WebKit evaluate a script.
  if (!platform::push_relay_to_window(platform::kMainLabel, relay_id, session_id, platform::compact_json(message))) {
    platform::run_on_main([&app, channel, script = relay_script(relay_id, message, session_id)] {
      platform::Window* hub = app.get_window(platform::kMainLabel);
      if (hub == nullptr || hub->webview() == nullptr || !hub->accepts_commands()) {
        channel->send(std::unexpected(std::string("no hub window")));
        return;
      }
      hub->eval(script);
    });
  }

  auto answer = channel->wait_until(std::chrono::steady_clock::now() + kRelayTimeout);
  if (!answer) return std::unexpected(std::string("no answer from the hub page in time"));
  return std::move(*answer);
}

}  // namespace korrin_desktop::control
