/*
 * Floor of bench/invoke.py: a page calls the program with fetch("/call", {method: "POST"}) on its
 * own custom scheme, and the program answers on the main thread, inside the scheme callback,
 * without a thread hop: the cheapest a scheme round trip can be.
 *
 *   invoke_fetch WEBROOT
 */

#include "invoke_floor.h"

static void on_request(WebKitURISchemeRequest *request, gpointer unused) {
  (void)unused;
  if (g_strcmp0(webkit_uri_scheme_request_get_path(request), "/call") != 0) {
    floor_serve_file(request);
    return;
  }
  /* The argument is read, as a command would need it. */
  GInputStream *body = webkit_uri_scheme_request_get_http_body(request);
  if (body != NULL) {
    char buffer[4096];
    while (g_input_stream_read(body, buffer, sizeof buffer, NULL, NULL) > 0) {
    }
    g_object_unref(body);
  }
  GBytes *reply = g_bytes_new_static(FLOOR_REPLY, sizeof FLOOR_REPLY - 1);
  floor_finish(request, 200, "application/json", reply);
  g_bytes_unref(reply);
}

int main(int argc, char **argv) {
  if (!floor_init(&argc, &argv)) return 2;
  WebKitWebContext *context = floor_context("invoke-fetch", on_request);
  floor_window(context, NULL, "fetch");
  gtk_main();
  return 0;
}
