#define _GNU_SOURCE
/* A bare loopback HTTP/1.1 echo server: the floor of the control benchmark (bench/control.py).
 *
 *   build/bench/http_echo     prints its port on the first line, then serves until killed
 *
 * Listens on 127.0.0.1 on a free port, one thread per connection (kept alive), reads each
 * request's head and its Content-Length body, and answers 200 with the same bytes as
 * application/json. No checks beyond what that needs: the least an HTTP endpoint can cost. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

static void *serve(void *arg) {
  int fd = (int)(long)arg;
  size_t cap = 1 << 16, len = 0;
  char *buf = malloc(cap);
  for (;;) {
    char *end;
    while (!(end = memmem(buf, len, "\r\n\r\n", 4))) {
      if (len == cap) goto done;
      ssize_t n = recv(fd, buf + len, cap - len, 0);
      if (n <= 0) goto done;
      len += (size_t)n;
    }
    size_t head = (size_t)(end - buf) + 4;
    size_t body = 0;
    for (char *line = buf; line < end; line = strstr(line, "\r\n") + 2)
      if (strncasecmp(line, "Content-Length:", 15) == 0) body = strtoul(line + 15, NULL, 10);
    if (head + body > cap) goto done;
    while (len < head + body) {
      ssize_t n = recv(fd, buf + len, cap - len, 0);
      if (n <= 0) goto done;
      len += (size_t)n;
    }
    char out[256 + (1 << 16)];
    int h = snprintf(out, 256, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n\r\n", body);
    memcpy(out + h, buf + head, body);
    if (send(fd, out, (size_t)h + body, MSG_NOSIGNAL) < 0) goto done;
    memmove(buf, buf + head + body, len - head - body);
    len -= head + body;
  }
done:
  free(buf);
  close(fd);
  return NULL;
}

int main(void) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  if (bind(s, (struct sockaddr *)&addr, sizeof addr) || listen(s, 128)) return perror("listen"), 1;
  socklen_t alen = sizeof addr;
  getsockname(s, (struct sockaddr *)&addr, &alen);
  printf("%d\n", ntohs(addr.sin_port));
  fflush(stdout);
  for (;;) {
    int c = accept(s, NULL, NULL);
    if (c < 0) continue;
    pthread_t t;
    if (pthread_create(&t, NULL, serve, (void *)(long)c) != 0) close(c);
    else pthread_detach(t);
  }
}
