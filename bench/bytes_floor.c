/*
 * The plain-C floor of bench/bytes.py, and the pieces of the shell's byte paths timed one by one
 * outside WebKit, so that a gap between the shell and the floor can be placed.
 *
 *   bytes_floor read FILE              malloc + read of the whole file into fresh memory
 *   bytes_floor write FILE DIR NAME    FILE is read into memory first (not timed); then open a
 *                                      temporary file in DIR, write, fsync, close, rename to NAME
 *   bytes_floor pieces FILE DIR        the steps the shell's transport takes, each timed
 *
 * Each prints one JSON object of milliseconds on standard output.
 */

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <jsc/jsc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "floor_io.h"

static void read_all(int fd, uint8_t *data, size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = pread(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("read");
    data += n;
    offset += n;
    size -= (size_t)n;
  }
}

/* Sequential read() calls rather than pread, as a plain program would read a file. */
static int do_read(const char *file) {
  const double t0 = now_ms();
  const int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) die(file);
  const size_t size = size_of(fd);
  uint8_t *data = malloc(size ? size : 1);
  if (data == NULL) die("malloc");
  size_t filled = 0;
  while (filled < size) {
    const ssize_t n = read(fd, data + filled, size - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("read");
    filled += (size_t)n;
  }
  close(fd);
  const double t1 = now_ms();
  /* One byte per page is looked at, so that the read cannot be taken for dead code. */
  unsigned sum = 0;
  for (size_t i = 0; i < size; i += 4096) sum += data[i];
  printf("{\"read_ms\": %.3f, \"bytes\": %zu, \"check\": %u}\n", t1 - t0, size, sum);
  free(data);
  return 0;
}

static uint8_t *load(const char *file, size_t *size) {
  const int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) die(file);
  *size = size_of(fd);
  uint8_t *data = malloc(*size ? *size : 1);
  if (data == NULL) die("malloc");
  read_all(fd, data, *size, 0);
  close(fd);
  return data;
}

typedef struct {
  double open, write, fsync, close, rename;
} WriteTimes;

/* The same steps as the shell's benchmark command: temporary file, write, fsync, close, rename. */
static WriteTimes write_file(const char *dir, const char *name, const uint8_t *data, size_t size) {
  char tmp[4096], target[4096];
  snprintf(tmp, sizeof tmp, "%s/.%s.tmp", dir, name);
  snprintf(target, sizeof target, "%s/%s", dir, name);
  WriteTimes t;
  double a = now_ms();
  const int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) die(tmp);
  double b = now_ms();
  t.open = b - a;
  write_all(fd, data, size);
  a = now_ms();
  t.write = a - b;
  if (fsync(fd) != 0) die("fsync");
  b = now_ms();
  t.fsync = b - a;
  if (close(fd) != 0) die("close");
  a = now_ms();
  t.close = a - b;
  if (rename(tmp, target) != 0) die("rename");
  b = now_ms();
  t.rename = b - a;
  return t;
}

static int do_write(const char *file, const char *dir, const char *name) {
  size_t size = 0;
  uint8_t *data = load(file, &size);
  const WriteTimes t = write_file(dir, name, data, size);
  printf("{\"write_ms\": %.3f, \"bytes\": %zu, \"open_ms\": %.3f, \"write_only_ms\": %.3f, \"fsync_ms\": %.3f, "
         "\"close_ms\": %.3f, \"rename_ms\": %.3f}\n",
         t.open + t.write + t.fsync + t.close + t.rename, size, t.open, t.write, t.fsync, t.close, t.rename);
  free(data);
  return 0;
}

static int do_pieces(const char *file, const char *dir) {
  const int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) die(file);
  const size_t size = size_of(fd);

  /* To the page: the extension allocates a JavaScriptCore typed array and preads into it. */
  JSCContext *ctx = jsc_context_new();
  double a = now_ms();
  JSCValue *array = jsc_value_new_typed_array(ctx, JSC_TYPED_ARRAY_UINT8, size);
  uint8_t *dest = jsc_value_typed_array_get_data(array, NULL);
  double b = now_ms();
  const double jsc_alloc = b - a;
  read_all(fd, dest, size, 0);
  a = now_ms();
  const double jsc_pread = a - b;
  g_object_unref(array);
  g_object_unref(ctx);

  /* The same pread into memory from malloc, for comparison with the array's. */
  a = now_ms();
  uint8_t *plain = malloc(size);
  if (plain == NULL) die("malloc");
  read_all(fd, plain, size, 0);
  b = now_ms();
  const double malloc_pread = b - a;
  close(fd);

  /* To the shell: the extension copies the page's bytes into a memfd ... */
  a = now_ms();
  const int mem = memfd_create("bytes-floor", MFD_CLOEXEC);
  if (mem < 0) die("memfd_create");
  write_all(mem, plain, size);
  b = now_ms();
  const double memfd_fill = b - a;
  /* ... which the shell maps and writes to the temporary file, then fsyncs and renames. */
  uint8_t *mapped = mmap(NULL, size, PROT_READ, MAP_PRIVATE, mem, 0);
  if (mapped == MAP_FAILED) die("mmap");
  a = now_ms();
  const double map_ms = a - b;
  char name[64];
  snprintf(name, sizeof name, "pieces-%d.bin", (int)getpid());
  const WriteTimes from_map = write_file(dir, name, mapped, size);
  b = now_ms();
  munmap(mapped, size);
  close(mem);
  const double unmap_ms = now_ms() - b;
  char target[4096];
  snprintf(target, sizeof target, "%s/%s", dir, name);
  unlink(target);

  /* The plain write of the same bytes from malloc'ed memory, for comparison. */
  const WriteTimes from_heap = write_file(dir, name, plain, size);
  unlink(target);
  free(plain);

  printf("{\"jsc_alloc_ms\": %.3f, \"jsc_pread_ms\": %.3f, \"malloc_pread_ms\": %.3f, \"memfd_fill_ms\": %.3f, "
         "\"mmap_ms\": %.3f, \"write_from_map_ms\": %.3f, \"fsync_after_map_ms\": %.3f, \"unmap_close_ms\": %.3f, "
         "\"write_from_heap_ms\": %.3f, \"fsync_after_heap_ms\": %.3f}\n",
         jsc_alloc, jsc_pread, malloc_pread, memfd_fill, map_ms, from_map.write, from_map.fsync, unmap_ms,
         from_heap.write, from_heap.fsync);
  return 0;
}

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "read") == 0) return do_read(argv[2]);
  if (argc == 5 && strcmp(argv[1], "write") == 0) return do_write(argv[2], argv[3], argv[4]);
  if (argc == 4 && strcmp(argv[1], "pieces") == 0) return do_pieces(argv[2], argv[3]);
  fprintf(stderr, "usage: %s read FILE | write FILE DIR NAME | pieces FILE DIR\n", argv[0]);
  return 2;
}
