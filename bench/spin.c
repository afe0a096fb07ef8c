// spin: a busy loop for a fixed wall time; prints the CPU time it got and the wall time it ran.
//
// Usage: spin SECONDS. Output: "cpu SECONDS wall SECONDS" on standard output. The CPU time is
// the process's user plus system time (CLOCK_PROCESS_CPUTIME_ID), both clocks read at the same
// two moments, so cpu/wall is the share of one CPU the loop was given.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double seconds(clockid_t clock) {
  struct timespec t;
  clock_gettime(clock, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc != 2 || atof(argv[1]) <= 0) {
    fprintf(stderr, "usage: spin SECONDS\n");
    return 2;
  }
  const double length = atof(argv[1]);
  const double wall0 = seconds(CLOCK_MONOTONIC);
  const double cpu0 = seconds(CLOCK_PROCESS_CPUTIME_ID);
  double wall = wall0;
  volatile unsigned long sink = 0;
  while (wall - wall0 < length) {
    for (int i = 0; i < 10000; i++) sink += (unsigned long)i;
    wall = seconds(CLOCK_MONOTONIC);
  }
  const double cpu = seconds(CLOCK_PROCESS_CPUTIME_ID);
  wall = seconds(CLOCK_MONOTONIC);
  printf("cpu %.6f wall %.6f\n", cpu - cpu0, wall - wall0);
  return 0;
}
