/*
 * Wraps one invoke request for a command handler and offers the argument readers with the
 * command's name already filled in, so every refusal names it. One constructor takes an
 * application and a descriptor-budget slot held for the call's lifetime. The other takes only
 * shared state, and then app() is fatal.
 */
#include "app/command_call.hpp"

#include "base/fatal.hpp"

namespace korrin_desktop::platform {

// With a null app, state_ is null as well.
CommandCall::CommandCall(App* app, InvokeRequest& request, DescriptorBudget::Slot slot)
    : app_(app), state_(app != nullptr ? &app->state() : nullptr), request_(request), slot_(std::move(slot)) {}

CommandCall::CommandCall(SharedState& state, InvokeRequest& request) : app_(nullptr), state_(&state), request_(request) {}

// Under the state-only constructor this ends the program through fatal instead of returning
// anything.
App& CommandCall::app() const {
  if (app_ == nullptr) fatal("a command asked for the application outside of one");
  return *app_;
}

// Each reader forwards to the free function of the same name with name() as the command, giving
// texts like "invalid args `path` for command `kr_stat`: ...".
std::expected<const nlohmann::json*, std::string> CommandCall::arg_value(std::string_view key) const {
  return platform::arg_value(request_.body, name(), key);
}

std::expected<std::optional<nlohmann::json>, std::string> CommandCall::arg_optional(std::string_view key) const {
  return platform::arg_optional(request_.body, name(), key);
}

std::expected<std::string, std::string> CommandCall::arg_text(std::string_view key) const {
  return platform::arg_text(request_.body, name(), key);
}

std::expected<bool, std::string> CommandCall::arg_bool(std::string_view key) const {
  return platform::arg_bool(request_.body, name(), key);
}

std::expected<std::optional<bool>, std::string> CommandCall::arg_optional_bool(std::string_view key) const {
  return platform::arg_optional_bool(request_.body, name(), key);
}

std::expected<std::uint64_t, std::string> CommandCall::arg_u64(std::string_view key) const {
  return platform::arg_u64(request_.body, name(), key);
}

// Puts a handler's own checks into the same refusal frame as the readers use.
std::string CommandCall::invalid_arg(std::string_view key, std::string_view why) const {
  return invalid_args(key, name(), why);
}

}  // namespace korrin_desktop::platform
