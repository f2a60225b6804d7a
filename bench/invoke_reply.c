/*
 * Floor of bench/invoke.py: a page calls the program with
 * window.webkit.messageHandlers.floor.postMessage(arg), a script message handler registered with
 * a reply, and the program answers at once from the signal handler.
 *
 *   invoke_reply WEBROOT
 */

#include "invoke_floor.h"

static void on_request(WebKitURISchemeRequest *request, gpointer unused) {
  (void)unused;
  floor_serve_file(request);
}

static gboolean on_message(WebKitUserContentManager *manager, JSCValue *value, WebKitScriptMessageReply *reply,
                           gpointer unused) {
  (void)manager;
  (void)unused;
  /* The argument is read, as a command would need it. */
  g_free(jsc_value_to_json(value, 0));
  JSCValue *answer = jsc_value_new_from_json(jsc_value_get_context(value), FLOOR_REPLY);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

int main(int argc, char **argv) {
  if (!floor_init(&argc, &argv)) return 2;
  WebKitWebContext *context = floor_context("invoke-reply", on_request);
  WebKitUserContentManager *content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::floor", G_CALLBACK(on_message), NULL);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, "floor", NULL)) {
    fprintf(stderr, "the script message handler could not be registered\n");
    return 1;
  }
  floor_window(context, content, "reply");
  gtk_main();
  return 0;
}
