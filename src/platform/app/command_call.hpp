#pragma once
// One call of a command, as its handler sees it: the application, the calling window's label, the
// request's body and headers, the shared state, and argument readers that already know the
// command's name, so that every refusal carries the texts pages rely on.
//
//   CommandResult set_fullscreen(CommandCall& call) {
//     const bool on = KR_TRY(call.arg_bool("on"));
//     return windows::kr_set_fullscreen(call.app(), call.window(), on);
//   }

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/command_args.hpp"
#include "app/invoke.hpp"
#include "base/descriptor_budget.hpp"
#include "base/fatal.hpp"
#include "base/shared_state.hpp"

namespace korrin_desktop::platform {

class CommandCall {
 public:
  // `app` is none only where a runner's own tests call handlers that never ask for it.
  CommandCall(App* app, InvokeRequest& request, DescriptorBudget::Slot slot = {});
  // A call without an application whose shared state is `state`: a unit test of a handler that
  // asks only for state and arguments.
  CommandCall(SharedState& state, InvokeRequest& request);
  CommandCall(const CommandCall&) = delete;
  CommandCall& operator=(const CommandCall&) = delete;

  // The application; a call made without one that asks for it is a program fault.
  [[nodiscard]] App& app() const;
  [[nodiscard]] std::string_view name() const { return request_.name; }
  // The label of the window whose page made the call.
  [[nodiscard]] const std::string& window() const { return request_.window; }
  // The raw request, for the commands that read the body's bytes and the headers.
  [[nodiscard]] const InvokeRequest& request() const { return request_; }

  // The shared state object of type T, registered by the setup hook.
  template <class T>
  [[nodiscard]] T& state() const {
    if (state_ == nullptr) fatal("a command asked for shared state outside of an application");
    return state_->get<T>();
  }

  // The named JSON arguments (command_args.hpp has the rules and the refusal texts).
  [[nodiscard]] std::expected<const nlohmann::json*, std::string> arg_value(std::string_view key) const;
  [[nodiscard]] std::expected<std::optional<nlohmann::json>, std::string> arg_optional(std::string_view key) const;
  [[nodiscard]] std::expected<std::string, std::string> arg_text(std::string_view key) const;
  [[nodiscard]] std::expected<bool, std::string> arg_bool(std::string_view key) const;
  [[nodiscard]] std::expected<std::optional<bool>, std::string> arg_optional_bool(std::string_view key) const;
  [[nodiscard]] std::expected<std::uint64_t, std::string> arg_u64(std::string_view key) const;
  // The refusal of argument `key` by a reader of its own (dialog options, window arguments).
  [[nodiscard]] std::string invalid_arg(std::string_view key, std::string_view why) const;

  // For a command that answers from a callback: it returns AnswersLater and replies through this.
  [[nodiscard]] InvokeResponder take_responder() { return std::move(request_.responder); }
  // The descriptor slot a budgeted command was started with; it belongs beside the reply's descriptor.
  [[nodiscard]] DescriptorBudget::Slot take_slot() { return std::move(slot_); }

 private:
  App* app_;
  SharedState* state_;
  InvokeRequest& request_;
  DescriptorBudget::Slot slot_;
};

}  // namespace korrin_desktop::platform
