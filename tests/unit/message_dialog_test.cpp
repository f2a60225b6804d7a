// The message dialogs as GTK builds them, answered through GTK's own response path. Needs a
// display (the test runs skip it without one); the real dialogs driven with xdotool are in the
// end-to-end tests of the update check.

#include "desktop/message_dialog.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <optional>
#include <thread>

#include "base/main_thread.hpp"

namespace korrin_desktop::platform {
namespace {

class MessageDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    mark_main_thread();
  }

  // The message dialog titled `title` that is on screen, if any.
  static GtkMessageDialog* find(std::string_view title) {
    GList* windows = gtk_window_list_toplevels();
    GtkMessageDialog* found = nullptr;
    for (GList* w = windows; w; w = w->next)
      if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)) &&
          title == gtk_window_get_title(GTK_WINDOW(w->data)))
        found = GTK_MESSAGE_DIALOG(w->data);
    g_list_free(windows);
    return found;
  }

  // Runs the main loop until that dialog is on screen, for at most five seconds.
  static GtkMessageDialog* wait_for(std::string_view title) {
    for (int i = 0; i < 5000; ++i) {
      settle();
      if (GtkMessageDialog* found = find(title)) return found;
      g_usleep(1000);
    }
    return nullptr;
  }

  static std::string text_of(GtkMessageDialog* dialog) {
    gchar* text = nullptr;
    g_object_get(dialog, "text", &text, nullptr);
    std::string out = text ? text : "";
    g_free(text);
    return out;
  }

  static void settle() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
};

TEST_F(MessageDialogTest, ShowsTitleTextAndTwoLabelledButtonsWithoutAParent) {
  std::optional<bool> answer;
  // Handed over from another thread, as the update check does.
  std::thread([&] {
    show_message_dialog({.title = "Update available",
                         .text = "Dunmere 0.5.0 <b>is</b> available.\n\nInstall it now?",
                         .kind = MessageKind::info,
                         .buttons = MessageButtons::accept_refuse("Install now", "Not now")},
                        [&](bool accepted) { answer = accepted; });
  }).join();
  GtkMessageDialog* dialog = wait_for("Update available");
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(text_of(dialog), "Dunmere 0.5.0 <b>is</b> available.\n\nInstall it now?");  // never markup
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), nullptr);
  gint type = 0;
  g_object_get(dialog, "message-type", &type, nullptr);
  EXPECT_EQ(type, GTK_MESSAGE_INFO);
  GtkWidget* accept = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 1);
  GtkWidget* refuse = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 2);
  ASSERT_NE(accept, nullptr);
  ASSERT_NE(refuse, nullptr);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(accept)), "Install now");
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(refuse)), "Not now");
  gtk_button_clicked(GTK_BUTTON(accept));
  settle();
  EXPECT_EQ(answer, std::optional<bool>(true));
  EXPECT_EQ(find("Update available"), nullptr);
}

TEST_F(MessageDialogTest, RefusingOrClosingAnswersNoOnce) {
  for (const bool close_window : {false, true}) {
    int calls = 0;
    bool answer = true;
    show_message_dialog({.title = "Question", .text = "Go?", .buttons = MessageButtons::accept_refuse("Go", "Stay")},
                        [&](bool accepted) {
                          ++calls;
                          answer = accepted;
                        });
    GtkMessageDialog* dialog = wait_for("Question");
    ASSERT_NE(dialog, nullptr);
    if (close_window) {
      // What the window manager's close button or Escape does: a delete event.
      GdkEvent* event = gdk_event_new(GDK_DELETE);
      event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(dialog))));
      gtk_main_do_event(event);
      gdk_event_free(event);
    } else {
      gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 2)));
    }
    settle();
    EXPECT_EQ(calls, 1) << close_window;
    EXPECT_FALSE(answer) << close_window;
  }
}

// The question may come up while the person types elsewhere: what Return or Enter does (the
// window's default, or the focused button) is the refusing button, never the accepting one.
TEST_F(MessageDialogTest, TheRefusingButtonIsTheDefaultAndHasTheFocus) {
  std::optional<bool> answer;
  show_message_dialog({.title = "Question", .text = "Go?", .buttons = MessageButtons::accept_refuse("Go", "Stay")},
                      [&](bool accepted) { answer = accepted; });
  GtkMessageDialog* dialog = wait_for("Question");
  ASSERT_NE(dialog, nullptr);
  GtkWidget* accept = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 1);
  GtkWidget* refuse = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 2);
  EXPECT_EQ(gtk_window_get_default_widget(GTK_WINDOW(dialog)), refuse);
  EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(dialog)), refuse);
  EXPECT_FALSE(gtk_widget_has_default(accept));
  EXPECT_TRUE(gtk_window_activate_default(GTK_WINDOW(dialog)));
  // A button pressed from the keyboard shows itself pressed for a moment before it clicks.
  for (int i = 0; i < 5000 && !answer; ++i) {
    settle();
    g_usleep(1000);
  }
  EXPECT_EQ(answer, std::optional<bool>(false));
  EXPECT_EQ(find("Question"), nullptr);
}

TEST_F(MessageDialogTest, TheOkDialogHasOneButtonAndMayHaveNoCallback) {
  show_message_dialog({.title = "No update", .text = "Dunmere 0.4.0 is the newest version."}, nullptr);
  GtkMessageDialog* dialog = wait_for("No update");
  ASSERT_NE(dialog, nullptr);
  GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 1), nullptr);
  gtk_button_clicked(GTK_BUTTON(ok));
  settle();
  EXPECT_EQ(find("No update"), nullptr);
}

}  // namespace
}  // namespace korrin_desktop::platform
