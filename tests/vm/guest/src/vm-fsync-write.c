// vm-fsync-write FILE [KIB]: buffered writes through the page cache, KIB (default 64) KiB at a
// time, each followed by fdatasync, over and over across the first 16 MiB of FILE, until killed.
// One process, so /proc/PID/io counts all of it, and no fork per write to slow it below the
// limits it meets. A rate measured over a window moves in steps of one write: for a few percent,
// a window must hold dozens of them (64 KiB at 1 MiB/s: 16 a second).
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kSpan = 16 << 20 };

int main(int argc, char** argv) {
  const long kib = argc == 3 ? atol(argv[2]) : 64;
  if (argc < 2 || argc > 3 || kib <= 0 || kib > kSpan / 1024) {
    fprintf(stderr, "usage: vm-fsync-write FILE [KIB]\n");
    return 2;
  }
  const size_t size = (size_t)kib * 1024;
  const unsigned long chunks = kSpan / size;
  const int fd = open(argv[1], O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    perror(argv[1]);
    return 1;
  }
  char* chunk = malloc(size);
  if (chunk == NULL) return 1;
  memset(chunk, 0x5a, size);
  for (unsigned long i = 0;; i = (i + 1) % chunks) {
    if (pwrite(fd, chunk, size, (off_t)(i * size)) != (ssize_t)size || fdatasync(fd) != 0) {
      perror(argv[1]);
      return 1;
    }
  }
}
