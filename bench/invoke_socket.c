/*
 * Floor of bench/invoke.py: like invoke_message, a web-process extension of its own
 * (invoke_socket_ext/) defines window.__floorInvoke(name, arg) natively, but the calls do not
 * travel as WebKit user messages. The extension asks once for a socket (one user message, answered
 * with one end of a socket pair); each call is then one packet on that socket, read here by the
 * main loop and answered at once with one packet.
 *
 *   invoke_socket WEBROOT
 *
 * The extension is loaded from invoke-socket-ext/ next to this program.
 */

#include <errno.h>
#include <gio/gunixfdlist.h>
#include <sys/socket.h>
#include <unistd.h>

#include "invoke_floor.h"

static void on_request(WebKitURISchemeRequest *request, gpointer unused) {
  (void)unused;
  floor_serve_file(request);
}

static gboolean on_call(gint fd, GIOCondition condition, gpointer unused) {
  (void)condition;
  (void)unused;
  char buffer[65536];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
    if (n < (ssize_t)sizeof(guint32)) {
      close(fd);
      return G_SOURCE_REMOVE;
    }
    /* The call's name and argument follow the id; a command would read them here. */
    char reply[sizeof(guint32) + sizeof FLOOR_REPLY];
    memcpy(reply, buffer, sizeof(guint32));
    memcpy(reply + sizeof(guint32), FLOOR_REPLY, sizeof FLOOR_REPLY - 1);
    while (send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
  }
}

static gboolean on_user_message(WebKitWebView *view, WebKitUserMessage *message, gpointer unused) {
  (void)view;
  (void)unused;
  if (g_strcmp0(webkit_user_message_get_name(message), "floor-connect") != 0) return FALSE;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    webkit_user_message_send_reply(message, webkit_user_message_new("floor-connect", NULL));
    return TRUE;
  }
  g_unix_fd_add(pair[0], G_IO_IN | G_IO_HUP, on_call, NULL);
  GUnixFDList *fds = g_unix_fd_list_new_from_array(&pair[1], 1);
  webkit_user_message_send_reply(message, webkit_user_message_new_with_fd_list("floor-connect", NULL, fds));
  g_object_unref(fds);
  return TRUE;
}

int main(int argc, char **argv) {
  if (!floor_init(&argc, &argv)) return 2;
  WebKitWebContext *context = floor_context("invoke-socket", on_request);
  if (!floor_load_extensions(context, "invoke-socket-ext")) return 1;

  WebKitWebView *view = floor_window(context, NULL, "socket");
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), NULL);
  gtk_main();
  return 0;
}
