#pragma once
// Message dialogs: a title, a text, a kind and either the standard OK button or an accepting and
// a refusing button with labels of their own. No parent window: the dialog stands on its own.
// The refusing button is the default and has the focus, so only a press of the accepting button
// itself says yes, never a key that was meant for another window when the dialog came up.
// Shown on the main thread without blocking anyone; the answer goes to a callback, so no thread
// waits for the person unless the caller chooses to.
//
//   platform::show_message_dialog(
//       {.title = "Update available", .text = text, .kind = platform::MessageKind::info,
//        .buttons = platform::MessageButtons::accept_refuse("Install now", "Not now")},
//       [promise = std::move(promise)](bool accepted) mutable { promise.set_value(accepted); });
//
//   platform::show_message_dialog({.title = "No update", .text = text}, nullptr);  // OK only

#include <functional>
#include <string>

namespace korrin_desktop::platform {

enum class MessageKind { info, warning, error, question };

struct MessageButtons {
  // Empty labels: the single standard OK button.
  std::string accept;
  std::string refuse;

  [[nodiscard]] static MessageButtons ok() { return {}; }
  [[nodiscard]] static MessageButtons accept_refuse(std::string accept, std::string refuse) {
    return {std::move(accept), std::move(refuse)};
  }
  [[nodiscard]] bool is_ok() const { return accept.empty() && refuse.empty(); }
};

struct MessageDialog {
  std::string title;
  std::string text;
  MessageKind kind = MessageKind::info;
  MessageButtons buttons = MessageButtons::ok();
};

// True only for the accepting button (or OK); false for the refusing button, Escape, closing the
// window, or any other way the dialog goes away.
using MessageDone = std::move_only_function<void(bool accepted)>;

// Any thread. Hands the dialog to the main loop and returns at once. `done` (may be empty) runs
// there exactly once when the person answers. When the dialog never gets shown (the main loop
// ended first) `done` is destroyed without being called, which a promise turns into "no answer".
void show_message_dialog(MessageDialog dialog, MessageDone done);

}  // namespace korrin_desktop::platform
