// vm-start-lag CMD [ARG...]: runs CMD, whose own command line ends in "vm-start-lag --now", and
// prints how many microseconds passed from just before CMD was started to the moment that last
// command began (as it printed on its standard output). CMD's exit status is passed on.
// vm-start-lag --now: prints CLOCK_MONOTONIC in microseconds.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long nowUs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--now") == 0) {
    printf("%lld\n", nowUs());
    return 0;
  }
  if (argc < 2) {
    fprintf(stderr, "usage: vm-start-lag CMD [ARG...] | vm-start-lag --now\n");
    return 2;
  }
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    perror("pipe");
    return 1;
  }
  const long long started = nowUs();
  const pid_t child = fork();
  if (child < 0) {
    perror("fork");
    return 1;
  }
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    execvp(argv[1], argv + 1);
    perror(argv[1]);
    _exit(127);
  }
  close(out[1]);
  char line[64] = "";
  ssize_t got = 0, n;
  while (got < (ssize_t)sizeof line - 1 &&
         (n = read(out[0], line + got, sizeof line - 1 - got)) > 0)
    got += n;
  line[got] = '\0';
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  const long long began = atoll(line);
  if (began <= 0) {
    fprintf(stderr, "vm-start-lag: the command printed no start time\n");
    return 1;
  }
  printf("%lld\n", began - started);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
