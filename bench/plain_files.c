/*
 * The plain-C floor of bench/files.py: what a program with no web page in between does to read a
 * file, write one safely and list a folder, each step timed with clock_gettime in the process.
 *
 *   plain_files files FILE DIR TAG REPS  REPS times, as the page does: read the whole file (open +
 *                                        fstat + malloc + read() into fresh memory), then write
 *                                        those bytes to DIR/.TAG-i.bin.tmp, fsync, close, rename
 *                                        it onto DIR/TAG-i.bin (made empty beforehand, as the
 *                                        page's target is), free them; the folder's fsync after
 *                                        the rename is timed apart
 *   plain_files list DIR REPS            opendir + readdir + d_type (fstatat when unknown) + qsort
 *                                        folders first, then strcmp; and, timed apart, the same
 *                                        listing with a GLib lower-case key per name and the JSON
 *                                        text of the answer, the command's own share of the work,
 *                                        and JavaScriptCore turning that text into a value, as the
 *                                        web-process extension does with a command's answer
 *   plain_files pieces FILE DIR          single steps of the shell's byte paths, to place a gap
 *
 * Each prints one JSON object on standard output; times are in milliseconds.
 */

#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <glib.h>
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

static void read_all(int fd, uint8_t *data, size_t size) {
  while (size > 0) {
    const ssize_t n = read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("read");
    data += n;
    size -= (size_t)n;
  }
}

static void print_array(const char *key, const double *values, int count, int last) {
  printf("\"%s\": [", key);
  for (int i = 0; i < count; i++) printf("%s%.3f", i ? ", " : "", values[i]);
  printf("]%s", last ? "" : ", ");
}

/* One byte per page is summed and printed, so that the compiler cannot drop the read. */
static unsigned touch_sum(const uint8_t *data, size_t size) {
  unsigned sum = 0;
  for (size_t i = 0; i < size; i += 4096) sum += data[i];
  return sum;
}

typedef struct {
  double open, write, fsync, close, rename, dir_fsync;
} WriteTimes;

static void make_empty(const char *path) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die(path);
  close(fd);
}

static void sync_folder(const char *dir) {
  const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) die(dir);
  if (fsync(fd) != 0 && errno != EINVAL) die("fsync of the folder");
  close(fd);
}

/* Temporary file beside the target, write, fsync, close, rename over the target; then the
   folder's fsync, which makes the rename itself durable. */
static WriteTimes write_file(const char *dir, const char *name, const uint8_t *data, size_t size) {
  char tmp[4096], target[4096];
  snprintf(tmp, sizeof tmp, "%s/.%s.tmp", dir, name);
  snprintf(target, sizeof target, "%s/%s", dir, name);
  WriteTimes t;
  double a = now_ms();
  const int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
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
  sync_folder(dir);
  t.dir_fsync = now_ms() - b;
  return t;
}

/* open + fstat + malloc + read() of the whole file. glibc serves an allocation this large with a
   fresh mmap and free gives it back, so each call faults in new memory, as the page's new array
   does. */
static uint8_t *read_file(const char *file, size_t *size) {
  const int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) die(file);
  *size = size_of(fd);
  uint8_t *data = malloc(*size ? *size : 1);
  if (data == NULL) die("malloc");
  read_all(fd, data, *size);
  close(fd);
  return data;
}

/* The page's sequence: read the file, write what was read to the next target, drop it; so that
   both sides allocate and free memory in the same order, which on a virtual machine decides what
   fresh memory costs. */
static int do_read_write(const char *file, const char *dir, const char *tag, int reps) {
  double *rd = calloc((size_t)reps, sizeof *rd), *total = calloc((size_t)reps, sizeof *total),
         *wr = calloc((size_t)reps, sizeof *wr), *fs = calloc((size_t)reps, sizeof *fs),
         *other = calloc((size_t)reps, sizeof *other), *dfs = calloc((size_t)reps, sizeof *dfs);
  size_t size = 0;
  unsigned sum = 0;
  for (int r = 0; r < reps; r++) {
    char name[1024], target[4096];
    snprintf(name, sizeof name, "%s-%d.bin", tag, r);
    snprintf(target, sizeof target, "%s/%s", dir, name);
    make_empty(target);
    const double t0 = now_ms();
    uint8_t *data = read_file(file, &size);
    rd[r] = now_ms() - t0;
    sum += touch_sum(data, size);
    const WriteTimes t = write_file(dir, name, data, size);
    total[r] = t.open + t.write + t.fsync + t.close + t.rename;
    wr[r] = t.write;
    fs[r] = t.fsync;
    other[r] = t.open + t.close + t.rename;
    dfs[r] = t.dir_fsync;
    free(data);
  }
  printf("{\"bytes\": %zu, \"check\": %u, ", size, sum);
  print_array("read_ms", rd, reps, 0);
  print_array("write_ms", total, reps, 0);
  print_array("write_only_ms", wr, reps, 0);
  print_array("fsync_ms", fs, reps, 0);
  print_array("open_close_rename_ms", other, reps, 0);
  print_array("dir_fsync_ms", dfs, reps, 1);
  printf("}\n");
  return 0;
}

typedef struct {
  char *name;
  char *key;
  int dir;
} Entry;

typedef struct {
  Entry *items;
  size_t count, cap;
} Listing;

static int entry_is_dir(int folder, const struct dirent *d) {
  if (d->d_type != DT_UNKNOWN) return d->d_type == DT_DIR;
  struct stat st;
  if (fstatat(folder, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return S_ISDIR(st.st_mode);
}

static Listing read_listing(const char *dir, int keyed) {
  Listing out = {NULL, 0, 0};
  DIR *listing = opendir(dir);
  if (listing == NULL) die(dir);
  for (;;) {
    const struct dirent *d = readdir(listing);
    if (d == NULL) break;
    if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
    if (out.count == out.cap) {
      out.cap = out.cap ? out.cap * 2 : 256;
      out.items = realloc(out.items, out.cap * sizeof *out.items);
      if (out.items == NULL) die("realloc");
    }
    Entry *e = &out.items[out.count++];
    e->name = strdup(d->d_name);
    e->dir = entry_is_dir(dirfd(listing), d);
    e->key = keyed ? g_utf8_strdown(e->name, -1) : NULL;
  }
  closedir(listing);
  return out;
}

static int by_name(const void *a, const void *b) {
  const Entry *x = a, *y = b;
  if (x->dir != y->dir) return x->dir ? -1 : 1;
  return strcmp(x->name, y->name);
}

static int by_key(const void *a, const void *b) {
  const Entry *x = a, *y = b;
  if (x->dir != y->dir) return x->dir ? -1 : 1;
  return strcmp(x->key, y->key);
}

static void free_listing(Listing *l) {
  for (size_t i = 0; i < l->count; i++) {
    free(l->items[i].name);
    g_free(l->items[i].key);
  }
  free(l->items);
}

/* The answer as the page receives it: [{"name": ..., "dir": ...}, ...]. */
static GString *listing_json(const Listing *l) {
  GString *out = g_string_sized_new(l->count * 48 + 2);
  g_string_append_c(out, '[');
  for (size_t i = 0; i < l->count; i++) {
    if (i) g_string_append_c(out, ',');
    g_string_append(out, "{\"name\":\"");
    for (const unsigned char *p = (const unsigned char *)l->items[i].name; *p; p++) {
      if (*p == '"' || *p == '\\') {
        g_string_append_c(out, '\\');
        g_string_append_c(out, (char)*p);
      } else if (*p < 0x20) {
        g_string_append_printf(out, "\\u%04x", *p);
      } else {
        g_string_append_c(out, (char)*p);
      }
    }
    g_string_append(out, l->items[i].dir ? "\",\"dir\":true}" : "\",\"dir\":false}");
  }
  g_string_append_c(out, ']');
  return out;
}

static int do_list(const char *dir, int reps) {
  double *plain = calloc((size_t)reps, sizeof *plain), *keyed = calloc((size_t)reps, sizeof *keyed),
         *parsed = calloc((size_t)reps, sizeof *parsed);
  JSCContext *ctx = jsc_context_new();
  size_t count = 0, dirs = 0, text_bytes = 0;
  unsigned sum = 0;
  for (int r = 0; r < reps; r++) {
    double t0 = now_ms();
    Listing l = read_listing(dir, 0);
    qsort(l.items, l.count, sizeof *l.items, by_name);
    plain[r] = now_ms() - t0;
    count = l.count;
    dirs = 0;
    for (size_t i = 0; i < l.count; i++) dirs += (size_t)l.items[i].dir;
    sum += (unsigned char)l.items[l.count / 2].name[0];
    free_listing(&l);

    t0 = now_ms();
    l = read_listing(dir, 1);
    qsort(l.items, l.count, sizeof *l.items, by_key);
    GString *text = listing_json(&l);
    keyed[r] = now_ms() - t0;
    text_bytes = text->len;
    t0 = now_ms();
    JSCValue *value = jsc_value_new_from_json(ctx, text->str);
    parsed[r] = now_ms() - t0;
    if (value == NULL || !jsc_value_is_array(value)) {
      fprintf(stderr, "plain_files: JavaScriptCore did not parse the listing\n");
      return 1;
    }
    g_object_unref(value);
    g_string_free(text, TRUE);
    free_listing(&l);
  }
  printf("{\"entries\": %zu, \"dirs\": %zu, \"json_bytes\": %zu, \"check\": %u, ", count, dirs, text_bytes, sum);
  print_array("list_ms", plain, reps, 0);
  print_array("keyed_json_ms", keyed, reps, 0);
  print_array("jsc_from_json_ms", parsed, reps, 1);
  printf("}\n");
  g_object_unref(ctx);
  return 0;
}

/* Single steps of the shell's byte paths beside the plain ones:
   - to the page, the copy alone (read() into memory already faulted in) and the first touch of
     fresh memory alone (memset of a new mapping);
   - to the shell, the page's bytes copied into a memfd (the web process's side), then written to
     a file from a private map of it and fsynced (the shell's side), beside the same write and
     fsync from the heap. */
static int do_pieces(const char *file, const char *dir) {
  size_t size = 0;
  uint8_t *heap = read_file(file, &size);

  const int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) die(file);
  double a = now_ms();
  read_all(fd, heap, size);
  const double copy_only = now_ms() - a;
  close(fd);

  a = now_ms();
  uint8_t *fresh = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (fresh == MAP_FAILED) die("mmap");
  memset(fresh, 1, size);
  const double first_touch = now_ms() - a;
  munmap(fresh, size);

  a = now_ms();
  const int mem = memfd_create("plain-files", MFD_CLOEXEC);
  if (mem < 0) die("memfd_create");
  write_all(mem, heap, size);
  const double memfd_fill = now_ms() - a;
  uint8_t *mapped = mmap(NULL, size, PROT_READ, MAP_PRIVATE, mem, 0);
  if (mapped == MAP_FAILED) die("mmap");
  char name[64], target[4096];
  snprintf(name, sizeof name, "pieces-%d.bin", (int)getpid());
  snprintf(target, sizeof target, "%s/%s", dir, name);
  make_empty(target);
  const WriteTimes from_map = write_file(dir, name, mapped, size);
  a = now_ms();
  munmap(mapped, size);
  close(mem);
  const double unmap_close = now_ms() - a;
  unlink(target);

  make_empty(target);
  const WriteTimes from_heap = write_file(dir, name, heap, size);
  unlink(target);

  /* The same write again at once: the page cache just freed by the unlink is handed out again,
     memory that a virtual machine's host has not taken back yet, so this is the copy alone. */
  const int again = open(target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (again < 0) die(target);
  a = now_ms();
  write_all(again, heap, size);
  const double write_recycled = now_ms() - a;
  close(again);
  unlink(target);
  free(heap);

  printf("{\"read_copy_only_ms\": %.3f, \"first_touch_ms\": %.3f, \"memfd_fill_ms\": %.3f, "
         "\"write_from_map_ms\": %.3f, \"fsync_after_map_ms\": %.3f, \"unmap_close_ms\": %.3f, "
         "\"write_from_heap_ms\": %.3f, \"fsync_after_heap_ms\": %.3f, \"dir_fsync_ms\": %.3f, "
         "\"write_recycled_ms\": %.3f}\n",
         copy_only, first_touch, memfd_fill, from_map.write, from_map.fsync, unmap_close, from_heap.write,
         from_heap.fsync, from_heap.dir_fsync, write_recycled);
  return 0;
}

static int reps_of(const char *text) {
  const int n = atoi(text);
  if (n < 1) {
    fprintf(stderr, "plain_files: REPS must be at least 1\n");
    exit(2);
  }
  return n;
}

int main(int argc, char **argv) {
  if (argc == 6 && strcmp(argv[1], "files") == 0) return do_read_write(argv[2], argv[3], argv[4], reps_of(argv[5]));
  if (argc == 4 && strcmp(argv[1], "list") == 0) return do_list(argv[2], reps_of(argv[3]));
  if (argc == 4 && strcmp(argv[1], "pieces") == 0) return do_pieces(argv[2], argv[3]);
  fprintf(stderr, "usage: %s files FILE DIR TAG REPS | list DIR REPS | pieces FILE DIR\n", argv[0]);
  return 2;
}
