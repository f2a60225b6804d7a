#include "desktop/message_dialog.hpp"

#include <gtk/gtk.h>

#include <memory>

#include "base/main_thread.hpp"

namespace korrin_desktop::platform {
namespace {

constexpr int kAccept = 1;
constexpr int kRefuse = 2;

GtkMessageType type_of(MessageKind kind) {
  switch (kind) {
    case MessageKind::warning:
      return GTK_MESSAGE_WARNING;
    case MessageKind::error:
      return GTK_MESSAGE_ERROR;
    case MessageKind::question:
      return GTK_MESSAGE_QUESTION;
    default:
      return GTK_MESSAGE_INFO;
  }
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<MessageDone> done(static_cast<MessageDone*>(data));
  g_signal_handlers_disconnect_by_data(dialog, data);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (*done) (*done)(response == kAccept || response == GTK_RESPONSE_OK);
}

void show_now(const MessageDialog& message, MessageDone done) {
  assert_main_thread();
  const bool ok_only = message.buttons.is_ok();
  // The text goes in as it is, never as markup: it may hold versions or names with "<" or "&".
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags{}, type_of(message.kind),
                                             ok_only ? GTK_BUTTONS_OK : GTK_BUTTONS_NONE, "%s", message.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), message.title.c_str());
  if (!ok_only) {
    GtkWidget* refuse = gtk_dialog_add_button(GTK_DIALOG(dialog), message.buttons.refuse.c_str(), kRefuse);
    gtk_dialog_add_button(GTK_DIALOG(dialog), message.buttons.accept.c_str(), kAccept);
    // The dialog comes up by itself, maybe while the person types into another window: Return,
    // Enter or Space meant for that window must not say yes, so they press the refusing button.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), kRefuse);
    gtk_widget_grab_focus(refuse);
  }
  // It has no parent to be centred on, so it comes up in the middle of the screen instead.
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), new MessageDone(std::move(done)));
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace

void show_message_dialog(MessageDialog dialog, MessageDone done) {
  run_on_main([dialog = std::move(dialog), done = std::move(done)]() mutable { show_now(dialog, std::move(done)); });
}

}  // namespace korrin_desktop::platform
