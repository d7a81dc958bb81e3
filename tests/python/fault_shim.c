/* A preloaded library (LD_PRELOAD) that injects faults into a child process
 * for the log tests, set up by environment variables:
 * - BX_SHIM_EIO_PATH and BX_SHIM_EIO_OFFSET: a pread of a file whose path ends
 *   with the first and whose range covers the byte at the second fails with
 *   EIO;
 * - BX_SHIM_NO_THREADS: pthread_create fails with EAGAIN;
 * - BX_SHIM_SYNC_LOG: every fsync or fdatasync of a file whose path ends with
 *   "wal.bin" appends one byte to the file named by it, so its length counts
 *   the syncs of the log. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static int path_ends_with(int fd, const char* suffix) {
  char link[64];
  char target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 0) return 0;
  target[n] = '\0';
  size_t len = strlen(suffix);
  return (size_t)n >= len && strcmp(target + n - len, suffix) == 0;
}

static int read_fails(int fd, size_t count, off_t offset) {
  const char* path = getenv("BX_SHIM_EIO_PATH");
  const char* at = getenv("BX_SHIM_EIO_OFFSET");
  if (path == NULL || at == NULL || count == 0) return 0;
  long long bad = atoll(at);
  if (bad < offset || bad >= offset + (long long)count) return 0;
  return path_ends_with(fd, path);
}

ssize_t pread64(int fd, void* buf, size_t count, off_t offset) {
  static ssize_t (*real)(int, void*, size_t, off_t);
  if (real == NULL) real = (ssize_t (*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, "pread64");
  if (read_fails(fd, count, offset)) {
    errno = EIO;
    return -1;
  }
  return real(fd, buf, count, offset);
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset) { return pread64(fd, buf, count, offset); }

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  static int (*real)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  if (getenv("BX_SHIM_NO_THREADS") != NULL) return EAGAIN;
  if (real == NULL) {
    real = (int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*))dlsym(RTLD_NEXT, "pthread_create");
  }
  return real(thread, attr, start, arg);
}

static void note_sync(int fd) {
  const char* log = getenv("BX_SHIM_SYNC_LOG");
  if (log == NULL || !path_ends_with(fd, "wal.bin")) return;
  int out = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (out < 0) return;
  if (write(out, "s", 1) < 0) {
    /* a lost count fails the test */
  }
  close(out);
}

int fdatasync(int fd) {
  static int (*real)(int);
  if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  note_sync(fd);
  return real(fd);
}

int fsync(int fd) {
  static int (*real)(int);
  if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  note_sync(fd);
  return real(fd);
}
