/*
 * Floor of bench/invoke.py: a web-process extension of its own (invoke_message_ext/) defines
 * window.__floorInvoke(name, arg) natively; each call is a WebKit user message to the web view,
 * answered here at once with webkit_user_message_send_reply.
 *
 *   invoke_message WEBROOT
 *
 * The extension is loaded from invoke-message-ext/ next to this program.
 */


#include "invoke_floor.h"

static void on_request(WebKitURISchemeRequest *request, gpointer unused) {
  (void)unused;
  floor_serve_file(request);
}

static gboolean on_user_message(WebKitWebView *view, WebKitUserMessage *message, gpointer unused) {
  (void)view;
  (void)unused;
  if (g_strcmp0(webkit_user_message_get_name(message), "floor-invoke") != 0) return FALSE;
  const char *name = NULL;
  const char *json = NULL;
  g_variant_get(webkit_user_message_get_parameters(message), "(&s&s)", &name, &json);
  WebKitUserMessage *reply = webkit_user_message_new("floor-invoke", g_variant_new("(s)", FLOOR_REPLY));
  webkit_user_message_send_reply(message, reply);
  return TRUE;
}

int main(int argc, char **argv) {
  if (!floor_init(&argc, &argv)) return 2;
  WebKitWebContext *context = floor_context("invoke-message", on_request);
  if (!floor_load_extensions(context, "invoke-message-ext")) return 1;

  WebKitWebView *view = floor_window(context, NULL, "message");
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), NULL);
  gtk_main();
  return 0;
}
