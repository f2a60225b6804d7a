/*
 * Turns a command's result into its answer to the page. An error rejects the call, and the visitor
 * moves the one responder into the resolve call of the reply's kind. AnswersLater makes no call.
 */
#include "app/reply.hpp"

namespace korrin_desktop::platform {
namespace {

struct Sender {
  InvokeResponder& responder;

  void operator()(const nlohmann::json& value) { std::move(responder).resolve_json(compact_json(value)); }
  void operator()(const nlohmann::ordered_json& value) { std::move(responder).resolve_json(compact_json(value)); }
  void operator()(JsonText& text) { std::move(responder).resolve_json(std::move(text.text)); }
  void operator()(FdReply& bytes) {
    // release() hands the descriptor's ownership to resolve_fd, so the UniqueFd no longer closes
    // it.
    std::move(responder).resolve_fd(bytes.fd.release(), bytes.offset, bytes.size, std::move(bytes.slot));
  }
  void operator()(AnswersLater) {}
};

}  // namespace

std::string compact_json(const nlohmann::json& value) {
  // An indent of -1 gives compact text, and ensure_ascii false keeps non-ASCII as UTF-8. The
  // replace handler writes U+FFFD for invalid UTF-8 instead of throwing.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string compact_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void send_reply(InvokeResponder responder, CommandResult result) {
  if (!result) return std::move(responder).reject(std::move(result).error());
  std::visit(Sender{responder}, *result);
}

}  // namespace korrin_desktop::platform
