// vm-join-exec PROCS DIR CPU_MAX [IO_LINE...] -- CMD [ARG...]: the least any wrapper does to put a
// command under a key's limits on the unified tree when the key's group is there: moves itself
// into the leaf group whose cgroup.procs is PROCS, writes CPU_MAX to DIR/cpu.max and each IO_LINE
// to DIR/io.max, then execs CMD. The floor that the cgroup2 path's start is measured against.
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int put(const char* path, const char* text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0 || write(fd, text, strlen(text)) != (ssize_t)strlen(text)) {
    perror(path);
    return -1;
  }
  close(fd);
  return 0;
}

int main(int argc, char** argv) {
  int sep = 4;
  while (sep < argc && strcmp(argv[sep], "--") != 0) ++sep;
  if (argc < 4 || sep + 1 >= argc) {
    fprintf(stderr, "usage: vm-join-exec PROCS DIR CPU_MAX [IO_LINE...] -- CMD [ARG...]\n");
    return 2;
  }
  char path[4096];
  char pid[32];
  snprintf(pid, sizeof pid, "%d", (int)getpid());
  if (put(argv[1], pid) != 0) return 1;
  snprintf(path, sizeof path, "%s/cpu.max", argv[2]);
  if (put(path, argv[3]) != 0) return 1;
  snprintf(path, sizeof path, "%s/io.max", argv[2]);
  for (int i = 4; i < sep; ++i)
    if (put(path, argv[i]) != 0) return 1;
  execvp(argv[sep + 1], argv + sep + 1);
  perror(argv[sep + 1]);
  return 127;
}
