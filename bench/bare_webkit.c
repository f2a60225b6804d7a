/*
 * The least a WebKitGTK program needs to show a web app from a folder through a custom scheme.
 * The benchmarks run it beside the shell as the floor that the shell's start time, memory and
 * scheme throughput are held against, so it does only what the shell cannot do without:
 *
 *   - its own web context, storing under the XDG folders (as the shell does, so that both pay
 *     for the same storage set-up);
 *   - the `bare` scheme, secure and CORS-enabled, whose every request is read by a thread of its
 *     own and answered back on the main thread;
 *   - one 1440x900 window with one web view on bare://localhost/index.html.
 *
 *   bare_webkit /path/to/webroot        (or BARE_WEBKIT_ROOT=/path/to/webroot bare_webkit)
 */

#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#define SCHEME "bare"
#define START_URL SCHEME "://localhost/index.html"

static char *web_root;

typedef struct {
  WebKitURISchemeRequest *request;
  char *file;      /* NULL when the path was refused */
  int status;
  const char *type;
  guint8 *body;
  gsize size;
} Job;

static const char *const types[][2] = {
    {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"}, {"json", "application/json; charset=utf-8"},
    {"txt", "text/plain; charset=utf-8"}, {"svg", "image/svg+xml"},
    {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},
    {"gif", "image/gif"}, {"webp", "image/webp"}, {"ico", "image/x-icon"},
    {"woff", "font/woff"}, {"woff2", "font/woff2"}, {"ttf", "font/ttf"},
    {"wasm", "application/wasm"},
};

static const char *type_of(const char *file) {
  const char *slash = strrchr(file, '/');
  const char *dot = strrchr(slash ? slash : file, '.');
  if (dot != NULL)
    for (size_t i = 0; i < G_N_ELEMENTS(types); ++i)
      if (g_ascii_strcasecmp(dot + 1, types[i][0]) == 0) return types[i][1];
  return "application/octet-stream";
}

/* The file under the web root that a request path names, or NULL for one that would leave it. */
static char *file_for(const char *path) {
  if (path == NULL || path[0] != '/') return NULL;
  char *decoded = g_uri_unescape_string(path, NULL);
  if (decoded == NULL) return NULL;
  char **parts = g_strsplit(decoded, "/", -1);
  gboolean ok = TRUE;
  for (char **p = parts; *p != NULL; ++p)
    if (strcmp(*p, "..") == 0) ok = FALSE;
  g_strfreev(parts);
  char *file = ok ? g_build_filename(web_root, decoded, NULL) : NULL;
  g_free(decoded);
  return file;
}

/* Reads the whole file into one buffer sized from fstat. */
static gboolean read_whole(const char *file, guint8 **out, gsize *out_size) {
  int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FALSE;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return FALSE;
  }
  gsize size = (gsize)info.st_size;
  guint8 *buf = g_malloc(size ? size : 1);
  gsize filled = 0;
  while (filled < size) {
    ssize_t got = read(fd, buf + filled, size - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    filled += (gsize)got;
  }
  close(fd);
  *out = buf;
  *out_size = filled;
  return TRUE;
}

/* Main thread. */
static gboolean finish(gpointer data) {
  Job *job = data;
  GBytes *bytes = g_bytes_new_take(job->body, job->size);
  GInputStream *stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse *response = webkit_uri_scheme_response_new(stream, (gint64)job->size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, (guint)job->status, NULL);
  webkit_uri_scheme_response_set_content_type(response, job->type);
  webkit_uri_scheme_request_finish_with_response(job->request, response);
  g_object_unref(response);
  g_object_unref(job->request);
  g_free(job->file);
  g_free(job);
  return G_SOURCE_REMOVE;
}

static void *serve(void *data) {
  Job *job = data;
  if (job->file != NULL && read_whole(job->file, &job->body, &job->size)) {
    job->status = 200;
    job->type = type_of(job->file);
  } else {
    static const char missing[] = "Not found";
    job->status = 404;
    job->type = "text/plain; charset=utf-8";
    job->body = g_memdup2(missing, sizeof missing - 1);
    job->size = sizeof missing - 1;
  }
  /* Default rather than idle priority, so answers do not queue behind redraws. */
  g_idle_add_full(G_PRIORITY_DEFAULT, finish, job, NULL);
  return NULL;
}

static void on_request(WebKitURISchemeRequest *request, gpointer unused) {
  (void)unused;
  Job *job = g_new0(Job, 1);
  job->request = g_object_ref(request);
  job->file = file_for(webkit_uri_scheme_request_get_path(request));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int err = pthread_create(&thread, &attr, serve, job);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    GError *error = g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "no thread for the request: %s", strerror(err));
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    g_object_unref(job->request);
    g_free(job->file);
    g_free(job);
  }
}

static gboolean on_signal(gpointer unused) {
  (void)unused;
  gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

int main(int argc, char **argv) {
  const char *root = argc > 1 ? argv[1] : g_getenv("BARE_WEBKIT_ROOT");
  if (root == NULL || *root == '\0') {
    fprintf(stderr, "usage: %s WEBROOT (or set BARE_WEBKIT_ROOT)\n", argv[0]);
    return 2;
  }
  web_root = g_canonicalize_filename(root, NULL);

  gtk_init(&argc, &argv);
  g_unix_signal_add(SIGTERM, on_signal, NULL);
  g_unix_signal_add(SIGINT, on_signal, NULL);

  char *data = g_build_filename(g_get_user_data_dir(), "bare-webkit", "webview", NULL);
  char *cache = g_build_filename(g_get_user_cache_dir(), "bare-webkit", "webview", NULL);
  WebKitWebsiteDataManager *manager =
      webkit_website_data_manager_new("base-data-directory", data, "base-cache-directory", cache, NULL);
  g_free(data);
  g_free(cache);
  WebKitWebContext *context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);

  webkit_web_context_register_uri_scheme(context, SCHEME, on_request, NULL, NULL);
  WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, SCHEME);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, SCHEME);

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  gtk_window_set_title(GTK_WINDOW(window), "bare_webkit");
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  GtkWidget *view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, NULL));
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), START_URL);

  gtk_main();
  return 0;
}
