/*
 * The plain-C helpers of the byte and file floors (bytes_floor.c, plain_files.c): a clock in
 * milliseconds, and I/O that ends the program with the failing step's name on any error, since a
 * floor that half-fails has no figure worth printing. Include it after defining _GNU_SOURCE.
 */

#ifndef FLOOR_IO_H
#define FLOOR_IO_H

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static inline double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static inline void die(const char *what) {
  fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, what, strerror(errno));
  exit(1);
}

static inline void write_all(int fd, const uint8_t *data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("write");
    data += n;
    size -= (size_t)n;
  }
}

static inline size_t size_of(int fd) {
  struct stat info;
  if (fstat(fd, &info) != 0) die("fstat");
  return (size_t)info.st_size;
}

#endif
