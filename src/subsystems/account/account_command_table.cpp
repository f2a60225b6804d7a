#include "account/account_command_table.hpp"

#include <memory>

#include "account/account.hpp"
#include "account/account_status.hpp"
#include "account/account_window.hpp"
#include "account/cloud_request.hpp"
#include "account/device_sign_in.hpp"
#include "app/forward.hpp"
#include "app/try.hpp"
#include "base/descriptor_budget.hpp"

namespace korrin_desktop::account {
namespace {

using platform::CommandCall;
using platform::CommandResult;
using platform::RunsOn;

// Each blocks on the site and the credential store, so they run on the blocking pool.
template <auto Body>
CommandResult status_command(CommandCall& call) {
  const AccountStatus status = KR_TRY(Body(call.state<Account>(), call.app()));
  return platform::JsonText{status_json(status)};
}

CommandResult open_device(CommandCall& call) {
  KR_TRY(kr_account_open_device(call.state<Account>(), call.app()));
  return nlohmann::json(nullptr);
}


// The site's call may take up to its 60-second limit. The head reaches the page as soon as the
// site's does, and the body follows on its stream as it arrives.
CommandResult cloud_request(CommandCall& call) {
  // Kept until the page's end of the stream has left the shell, and until this side's is closed.
  auto slot = std::make_shared<platform::DescriptorBudget::Slot>(call.take_slot());
  platform::InvokeResponder responder = call.take_responder();
  auto body = kr_cloud_request(call.app(), call.state<Account>(), call.request(),
                               [&](const platform::StreamHead& head) { return responder.start_stream(head, slot); });
  if (!body) {
    std::move(responder).reject(std::move(body).error());
  } else {
    std::move(responder).end_stream(*body);
  }
  return platform::AnswersLater{};
}

constexpr platform::CommandEntry kCommands[] = {
    {"kr_account_status", RunsOn::blocking_pool, status_command<kr_account_status>},
    {"kr_account_sign_in", RunsOn::blocking_pool, status_command<kr_account_sign_in>},
    {"kr_account_cancel", RunsOn::blocking_pool, status_command<kr_account_cancel>},
    {"kr_account_sign_out", RunsOn::blocking_pool, status_command<kr_account_sign_out>},
    {"kr_account_open_device", RunsOn::blocking_pool, open_device},
    {"kr_account_window", RunsOn::main_thread, platform::forward<kr_account_window, platform::TheApp>},
    // A burst of calls waits for slots of their own budget instead of running out of descriptors.
    {"kr_cloud_request", RunsOn::blocking_pool, cloud_request, platform::cloud_request_budget},
};
static_assert(platform::distinct_names(kCommands));

}  // namespace

std::span<const platform::CommandEntry> commands() { return kCommands; }

}  // namespace korrin_desktop::account
