/*
 * What the three bare floors of bench/invoke.py share: a web root served through the `floor`
 * scheme, a web context of their own storing under the XDG folders, and one 1440x900 window with
 * one web view. Each floor adds only its own way for a page to call the program and get an answer.
 *
 * The page is loaded as floor://localhost/index.html#MODE, so that one page serves every floor and
 * knows which mechanism to time.
 */

#ifndef INVOKE_FLOOR_H
#define INVOKE_FLOOR_H

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

#define FLOOR_SCHEME "floor"

/* Every floor answers every call with this text: a JSON object of the shape and size of the
 * shell's kr_info answer, so that all of them parse and build the same amount on the way back. */
#define FLOOR_REPLY                                                                               \
  "{\"app\":\"\",\"name\":\"Dunmere\",\"platform\":\"linux\",\"shell\":\"0.4.0\",\"suite\":false," \
  "\"version\":\"\",\"windowId\":\"main\"}"

static char *floor_root;

/* The file under the web root that a request path names, or NULL for one that would leave it. */
static char *floor_file_for(const char *path) {
  if (path == NULL || path[0] != '/') return NULL;
  char *decoded = g_uri_unescape_string(path, NULL);
  if (decoded == NULL) return NULL;
  gboolean ok = strstr(decoded, "/../") == NULL && !g_str_has_suffix(decoded, "/..");
  char *file = ok ? g_build_filename(floor_root, decoded, NULL) : NULL;
  g_free(decoded);
  return file;
}

static void floor_finish(WebKitURISchemeRequest *request, int status, const char *type, GBytes *body) {
  GInputStream *stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse *response = webkit_uri_scheme_response_new(stream, (gint64)g_bytes_get_size(body));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, (guint)status, NULL);
  webkit_uri_scheme_response_set_content_type(response, type);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

/* The page itself: read on the main thread, since it is a few kilobytes and is not what is timed. */
static void floor_serve_file(WebKitURISchemeRequest *request) {
  char *file = floor_file_for(webkit_uri_scheme_request_get_path(request));
  gchar *text = NULL;
  gsize size = 0;
  if (file != NULL && g_file_get_contents(file, &text, &size, NULL)) {
    GBytes *body = g_bytes_new_take(text, size);
    floor_finish(request, 200, g_str_has_suffix(file, ".html") ? "text/html; charset=utf-8" : "application/octet-stream",
                 body);
    g_bytes_unref(body);
  } else {
    GBytes *body = g_bytes_new_static("Not found", 9);
    floor_finish(request, 404, "text/plain; charset=utf-8", body);
    g_bytes_unref(body);
  }
  g_free(file);
}

static gboolean floor_on_signal(gpointer unused) {
  (void)unused;
  gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

/* Reads the web root from argv[1], starts GTK and quits on SIGTERM/SIGINT; false on bad usage. */
static gboolean floor_init(int *argc, char ***argv) {
  if (*argc < 2 || (*argv)[1][0] == '\0') {
    fprintf(stderr, "usage: %s WEBROOT\n", (*argv)[0]);
    return FALSE;
  }
  floor_root = g_canonicalize_filename((*argv)[1], NULL);
  gtk_init(argc, argv);
  g_unix_signal_add(SIGTERM, floor_on_signal, NULL);
  g_unix_signal_add(SIGINT, floor_on_signal, NULL);
  return TRUE;
}

/* A web context storing under $XDG_DATA_HOME/NAME and $XDG_CACHE_HOME/NAME, as the shell stores
 * under its own folders, with the `floor` scheme registered as secure and CORS-enabled. */
static WebKitWebContext *floor_context(const char *name, WebKitURISchemeRequestCallback on_request) {
  char *data = g_build_filename(g_get_user_data_dir(), name, "webview", NULL);
  char *cache = g_build_filename(g_get_user_cache_dir(), name, "webview", NULL);
  WebKitWebsiteDataManager *manager =
      webkit_website_data_manager_new("base-data-directory", data, "base-cache-directory", cache, NULL);
  g_free(data);
  g_free(cache);
  WebKitWebContext *context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(context, FLOOR_SCHEME, on_request, NULL, NULL);
  WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, FLOOR_SCHEME);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, FLOOR_SCHEME);
  return context;
}

/* Loads the web-process extensions in the folder `name` next to this program; false when the
 * program's own folder cannot be found. */
static inline gboolean floor_load_extensions(WebKitWebContext *context, const char *name) {
  char *exe = g_file_read_link("/proc/self/exe", NULL);
  if (exe == NULL) {
    fprintf(stderr, "cannot find the program's folder\n");
    return FALSE;
  }
  char *folder = g_path_get_dirname(exe);
  char *extensions = g_build_filename(folder, name, NULL);
  webkit_web_context_set_web_extensions_directory(context, extensions);
  g_free(extensions);
  g_free(folder);
  g_free(exe);
  return TRUE;
}

/* Shows the window and loads floor://localhost/index.html#MODE; `content` may be NULL. */
static WebKitWebView *floor_window(WebKitWebContext *context, WebKitUserContentManager *content, const char *mode) {
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  gtk_window_set_title(GTK_WINDOW(window), mode);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  WebKitWebView *view = content != NULL
                            ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                           "user-content-manager", content, NULL))
                            : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, NULL));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  char *url = g_strconcat(FLOOR_SCHEME "://localhost/index.html#", mode, NULL);
  webkit_web_view_load_uri(view, url);
  g_free(url);
  return view;
}

#endif
