/*
 * The web-process extension of the socket floor (bench/invoke_socket.c). When a page is created
 * it asks the program, with one WebKit user message, for a socket of its own; then
 * window.__floorInvoke(name, arg) writes each call as one packet on that socket, watched by the
 * web process's main loop, and resolves with the JSON value of the answering packet. WebKit's
 * IPC threads are not on the way.
 */

#include <errno.h>
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include "../invoke_floor_ext.h"

/* Stays -1 until the program's reply hands over a descriptor; until then invoke returns its
   promise without sending anything. */
static int conn_fd = -1;
/* Keys are call ids stored with GUINT_TO_POINTER. The table owns each FloorPending and frees it
   with floor_free_pending when an entry is removed. */
static GHashTable *pending; /* call id -> FloorPending */
/* Pre-incremented in invoke, so the first call gets id 1. */
static guint32 next_id;

static gboolean on_readable(gint fd, GIOCondition condition, gpointer unused) {
  (void)condition;
  (void)unused;
  char buffer[65536];
  for (;;) {
    /* One byte is held back so the NUL written below always fits, which ends the JSON text handed
       to jsc_value_new_from_json. */
    const ssize_t n = recv(fd, buffer, sizeof buffer - 1, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
    /* Covers hang-up (recv returns 0) and packets too short to carry an id; the watch is dropped,
       but conn_fd keeps its value. */
    if (n < (ssize_t)sizeof(guint32)) return G_SOURCE_REMOVE;
    buffer[n] = '\0';
    guint32 id;
    memcpy(&id, buffer, sizeof id);
    FloorPending *p = g_hash_table_lookup(pending, GUINT_TO_POINTER(id));
    /* An id with no waiting call is skipped, and the next packet is read. */
    if (p == NULL) continue;
    /* Stealing removes the entry without running the table's free function, so p is freed only
       once, at floor_free_pending below. */
    g_hash_table_steal(pending, GUINT_TO_POINTER(id));
    /* Everything after the 4-byte id is parsed as JSON in the context of the promise's resolve
       function. */
    JSCValue *value = jsc_value_new_from_json(jsc_value_get_context(p->resolve), buffer + sizeof id);
    floor_settle(p->resolve, value);
    g_clear_object(&value);
    floor_free_pending(p);
  }
}

static void on_connected(GObject *source, GAsyncResult *result, gpointer unused) {
  (void)unused;
  WebKitUserMessage *reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, NULL);
  if (reply == NULL) return;
  GUnixFDList *fds = webkit_user_message_get_fd_list(reply);
  if (fds != NULL && g_unix_fd_list_get_length(fds) > 0) {
    /* GIO hands back a duplicate of the descriptor, so it outlives the reply unreffed below. */
    conn_fd = g_unix_fd_list_get(fds, 0, NULL);
    g_unix_fd_add(conn_fd, G_IO_IN | G_IO_HUP, on_readable, NULL);
  }
  g_object_unref(reply);
}

static JSCValue *invoke(GPtrArray *args, gpointer unused) {
  (void)unused;
  JSCContext *ctx = jsc_context_get_current();
  FloorPending *p = NULL;
  JSCValue *promise = floor_new_promise(ctx, &p);
  /* The promise is still returned when no socket exists yet, so the page gets a value either way. */
  if (p == NULL || conn_fd < 0) {
    if (p != NULL) floor_free_pending(p);
    return promise;
  }
  char *name = args->len > 0 ? jsc_value_to_string(args->pdata[0]) : g_strdup("");
  char *json = args->len > 1 ? jsc_value_to_json(args->pdata[1], 0) : NULL;
  const guint32 id = ++next_id;
  /* The packet is the 4-byte id in host byte order, then the name, a NUL, and the argument's JSON.
     For example, __floorInvoke("ping") as call 1 sends the id, "ping", \0, "null". */
  GString *packet = g_string_new_len((const char *)&id, sizeof id);
  g_string_append(packet, name);
  g_string_append_c(packet, '\0');
  g_string_append(packet, json ? json : "null");
  g_free(name);
  g_free(json);
  g_hash_table_insert(pending, GUINT_TO_POINTER(id), p);
  while (send(conn_fd, packet->str, packet->len, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  g_string_free(packet, TRUE);
  return promise;
}

static void on_window_object_cleared(WebKitScriptWorld *world, WebKitWebPage *page, WebKitFrame *frame,
                                     gpointer unused) {
  (void)page;
  (void)unused;
  /* Only the main frame of each page gets __floorInvoke. */
  if (!webkit_frame_is_main_frame(frame)) return;
  JSCContext *ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue *fn = jsc_value_new_function_variadic(ctx, "__floorInvoke", G_CALLBACK(invoke), NULL, NULL, JSC_TYPE_VALUE);
  jsc_context_set_value(ctx, "__floorInvoke", fn);
  g_object_unref(fn);
  g_object_unref(ctx);
}

static void on_page_created(WebKitWebExtension *extension, WebKitWebPage *page, gpointer unused) {
  (void)extension;
  (void)unused;
  webkit_web_page_send_message_to_view(page, webkit_user_message_new("floor-connect", NULL), NULL, on_connected,
                                       NULL);
}

G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension *extension);

G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension *extension) {
  /* NULL hash and equal functions compare keys as plain pointers, which here are the ids
     themselves. */
  pending = g_hash_table_new_full(NULL, NULL, NULL, floor_free_pending);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), NULL);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   NULL);
}
