// vm-randread DISK SECONDS [SKIP [LOG]]: O_DIRECT 4 KiB reads at random places of the first GiB
// of /dev/DISK, one at a time (queue depth 1), for SECONDS; prints "ops N p50_us X p99_us Y
// p99_all_us Z": the latencies of the reads after the first SKIP seconds (default 0), and of all.
// LOG gets a line per read: when it ended (microseconds of CLOCK_MONOTONIC, which is the guest's
// uptime) and its latency. The foreground whose latency a background job must not spoil.
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { kBlock = 4096, kMaxOps = 1 << 20 };
static const long long kSpan = 1LL << 30;

static long long nowUs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

static int byValue(const void* a, const void* b) {
  const long long x = *(const long long*)a, y = *(const long long*)b;
  return (x > y) - (x < y);
}

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5 || atoi(argv[2]) <= 0) {
    fprintf(stderr, "usage: vm-randread DISK SECONDS [SKIP [LOG]]\n");
    return 2;
  }
  char path[256];
  snprintf(path, sizeof path, "/dev/%s", argv[1]);
  const int fd = open(path, O_RDONLY | O_DIRECT);
  if (fd < 0) {
    perror(path);
    return 1;
  }
  FILE* log = NULL;
  if (argc == 5 && (log = fopen(argv[4], "w")) == NULL) {
    perror(argv[4]);
    return 1;
  }
  void* buf = NULL;
  static long long lat[kMaxOps], all[kMaxOps];
  if (posix_memalign(&buf, kBlock, kBlock) != 0) return 1;
  srand48(getpid());
  const long long start = nowUs();
  const long long end = start + atoll(argv[2]) * 1000000;
  const long long counted = start + (long long)(atof(argc == 4 ? argv[3] : "0") * 1e6);
  int n = 0, a = 0;
  while (a < kMaxOps) {
    const long long t0 = nowUs();
    if (t0 >= end) break;
    const off_t at = (off_t)(drand48() * (double)(kSpan / kBlock)) * kBlock;
    if (pread(fd, buf, kBlock, at) != kBlock) {
      perror("pread");
      return 1;
    }
    const long long t1 = nowUs(), took = t1 - t0;
    if (log != NULL) fprintf(log, "%lld %lld\n", t1, took);
    all[a++] = took;
    if (t0 >= counted) lat[n++] = took;
  }
  if (log != NULL) fclose(log);
  if (n == 0) return 1;
  qsort(lat, (size_t)n, sizeof lat[0], byValue);
  qsort(all, (size_t)a, sizeof all[0], byValue);
  printf("ops %d p50_us %lld p99_us %lld p99_all_us %lld\n", n, lat[n / 2], lat[(n * 99) / 100],
         all[(a * 99) / 100]);
  return 0;
}
