#pragma once
// A command's reply: what a command body gives back, in one of the reply kinds, and sending it
// to the page.
//
//   CommandResult kr_thing(CommandCall& call) {
//     if (bad) return std::unexpected("not_allowed: " + why);   // rejects the page's promise
//     return nlohmann::json(nullptr);                           // null: the command only acts
//   }
//   send_reply(std::move(responder), std::move(result));

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/invoke.hpp"
#include "base/descriptor_budget.hpp"
#include "wire/unique_fd.hpp"

namespace korrin_desktop::platform {

// Bytes read by the page's process straight from a descriptor, without JSON encoding. `slot`,
// when held, goes back to its budget once the descriptor has left the shell.
struct FdReply {
  UniqueFd fd{-1};
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  DescriptorBudget::Slot slot;
};

// JSON that the command wrote itself, sent as it stands.
struct JsonText {
  std::string text;
};

// The command took its responder (CommandCall::take_responder) and answers from a callback of
// its own: a dialog's, or the end of an update check.
struct AnswersLater {};

// The reply kinds. A JSON value also stands for text (a JSON string) and null; members of a map
// come in ascending byte order of their keys, an ordered_json record keeps the order it was
// built in.
using CommandReply = std::variant<nlohmann::json, nlohmann::ordered_json, JsonText, FdReply, AnswersLater>;

// The reply, or the error text that rejects the page's promise.
using CommandResult = std::expected<CommandReply, std::string>;

// Compact JSON text: no blanks, no line break. Text that is not UTF-8 (a file name, say) is sent
// with replacement characters rather than dropped.
[[nodiscard]] std::string compact_json(const nlohmann::json& value);
[[nodiscard]] std::string compact_json(const nlohmann::ordered_json& value);

// Sends `result` in its reply kind; AnswersLater sends nothing.
void send_reply(InvokeResponder responder, CommandResult result);

}  // namespace korrin_desktop::platform
