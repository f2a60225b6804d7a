/*
 * The web-process extension of the user-message floor (bench/invoke_message.c): the least a page
 * needs to call its program through WebKit user messages. It defines window.__floorInvoke(name,
 * arg) in the main frame, which returns a promise, sends (name, JSON text of arg) to the web view
 * and resolves with the JSON value of the reply.
 */

#include <webkit2/webkit-web-extension.h>

#include "../invoke_floor_ext.h"

static void on_reply(GObject *source, GAsyncResult *result, gpointer data) {
  FloorPending *p = data;
  GError *error = NULL;
  WebKitUserMessage *reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  JSCContext *ctx = jsc_value_get_context(p->resolve);
  if (reply == NULL) {
    JSCValue *text = jsc_value_new_string(ctx, error ? error->message : "no reply");
    floor_settle(p->reject, text);
    g_object_unref(text);
    g_clear_error(&error);
  } else {
    const char *json = NULL;
    g_variant_get(webkit_user_message_get_parameters(reply), "(&s)", &json);
    JSCValue *value = jsc_value_new_from_json(ctx, json);
    floor_settle(p->resolve, value);
    g_clear_object(&value);
    g_object_unref(reply);
  }
  floor_free_pending(p);
}

/* The page is held weakly: a call made while the page goes away is simply never answered. */
static JSCValue *invoke(GPtrArray *args, gpointer data) {
  WebKitWebPage **page = data;
  JSCContext *ctx = jsc_context_get_current();
  FloorPending *p = NULL;
  JSCValue *promise = floor_new_promise(ctx, &p);
  if (p == NULL || *page == NULL) {
    if (p != NULL) floor_free_pending(p);
    return promise;
  }
  char *name = args->len > 0 ? jsc_value_to_string(args->pdata[0]) : g_strdup("");
  char *json = args->len > 1 ? jsc_value_to_json(args->pdata[1], 0) : NULL;
  WebKitUserMessage *message =
      webkit_user_message_new("floor-invoke", g_variant_new("(ss)", name, json ? json : "null"));
  g_free(name);
  g_free(json);
  webkit_web_page_send_message_to_view(*page, message, NULL, on_reply, p);
  return promise;
}

static void free_page_slot(gpointer data) {
  WebKitWebPage **page = data;
  if (*page) g_object_remove_weak_pointer(G_OBJECT(*page), (gpointer *)page);
  g_free(page);
}

static void on_window_object_cleared(WebKitScriptWorld *world, WebKitWebPage *page, WebKitFrame *frame,
                                     gpointer unused) {
  (void)unused;
  if (!webkit_frame_is_main_frame(frame)) return;
  JSCContext *ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  WebKitWebPage **slot = g_new(WebKitWebPage *, 1);
  *slot = page;
  g_object_add_weak_pointer(G_OBJECT(page), (gpointer *)slot);
  JSCValue *fn =
      jsc_value_new_function_variadic(ctx, "__floorInvoke", G_CALLBACK(invoke), slot, free_page_slot, JSC_TYPE_VALUE);
  jsc_context_set_value(ctx, "__floorInvoke", fn);
  g_object_unref(fn);
  g_object_unref(ctx);
}

G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension *extension);

G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension *extension) {
  (void)extension;
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   NULL);
}
