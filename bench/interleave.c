// interleave: times several command chains side by side, alternating them in a shuffled order.
//
// Usage: interleave [-r ROUNDS] [-w WARMUP] [-s SEED] [-e STDERR_FILE] PLAN_FILE
//
// PLAN_FILE holds rows. A line "=LABEL" starts a row; each following non-empty line is one step
// of that row: an absolute program path and its arguments, separated by tab characters. A
// sample of a row runs its steps one after another, each to completion; its time is the wall
// time from the first spawn to the last wait (CLOCK_MONOTONIC). "%N" inside an argument becomes
// the sample's number (1, 2, ...; warm-up samples count too), so a row can use a new name on
// every run.
//
// Every round runs one sample of every row, in an order shuffled anew each round, so drifting
// machine load falls on all rows alike. Children are started with posix_spawn (no copy of this
// process), standard input and output on /dev/null, standard error appended to STDERR_FILE
// (default /dev/null). A step that does not exit with status 0 stops the whole run.
//
// Output, one line per row on standard output, tab-separated, times in microseconds:
//   label samples median p10 p90 min mean
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

enum { kMaxRows = 32, kMaxSteps = 8, kMaxArgs = 64 };

struct step {
  int argc;
  char* argv[kMaxArgs + 1];
};

struct row {
  char* label;
  int nsteps;
  struct step steps[kMaxSteps];
  long next;        // number given to the next sample's %N
  double* samples;  // microseconds
  int nsamples;
};

static struct row rows[kMaxRows];
static int nrows;
static const char* stderrPath = "/dev/null";

static void die(const char* what) {
  fprintf(stderr, "interleave: %s\n", what);
  exit(2);
}

static void* xmalloc(size_t n) {
  void* p = malloc(n);
  if (p == NULL) die("out of memory");
  return p;
}

static void readPlan(const char* path) {
  FILE* f = fopen(path, "re");
  if (f == NULL) die("cannot open the plan file");
  char* line = NULL;
  size_t cap = 0;
  ssize_t len;
  while ((len = getline(&line, &cap, f)) >= 0) {
    if (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
    if (len == 0) continue;
    if (line[0] == '=') {
      if (nrows == kMaxRows) die("too many rows");
      rows[nrows].label = strdup(line + 1);
      nrows++;
      continue;
    }
    if (nrows == 0) die("a step before the first row");
    struct row* r = &rows[nrows - 1];
    if (r->nsteps == kMaxSteps) die("too many steps in a row");
    struct step* s = &r->steps[r->nsteps++];
    char* save = NULL;
    for (char* tok = strtok_r(line, "\t", &save); tok != NULL; tok = strtok_r(NULL, "\t", &save)) {
      if (s->argc == kMaxArgs) die("too many arguments in a step");
      s->argv[s->argc++] = strdup(tok);
    }
    if (s->argc == 0) die("an empty step");
    s->argv[s->argc] = NULL;
  }
  free(line);
  fclose(f);
  if (nrows == 0) die("no rows");
}

// argv with every "%N" replaced by n; the strings are freed by the caller.
static char** expand(const struct step* s, long n, char** out) {
  char num[24];
  snprintf(num, sizeof num, "%ld", n);
  for (int i = 0; i < s->argc; i++) {
    const char* a = s->argv[i];
    size_t cap = strlen(a) * 2 + sizeof num + 1;  // room for several %N
    char* e = xmalloc(cap);
    size_t k = 0;
    for (const char* p = a; *p != '\0';) {
      if (p[0] == '%' && p[1] == 'N') {
        size_t m = strlen(num);
        if (k + m + 1 > cap) die("argument too long");
        memcpy(e + k, num, m);
        k += m;
        p += 2;
      } else {
        if (k + 2 > cap) die("argument too long");
        e[k++] = *p++;
      }
    }
    e[k] = '\0';
    out[i] = e;
  }
  out[s->argc] = NULL;
  return out;
}

static double nowMicros(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

// One sample of a row: its wall time in microseconds.
static double runRow(struct row* r) {
  char* argv[kMaxArgs + 1];
  const long n = r->next++;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, stderrPath, O_WRONLY | O_APPEND | O_CREAT, 0644);

  const double start = nowMicros();
  for (int i = 0; i < r->nsteps; i++) {
    expand(&r->steps[i], n, argv);
    pid_t pid;
    const int rc = posix_spawn(&pid, argv[0], &fa, NULL, argv, environ);
    if (rc != 0) {
      fprintf(stderr, "interleave: %s: cannot start %s: %s\n", r->label, argv[0], strerror(rc));
      exit(1);
    }
    int status;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) die("waitpid failed");
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "interleave: %s: %s ended with status 0x%x\n", r->label, argv[0], status);
      exit(1);
    }
    for (char** a = argv; *a != NULL; a++) free(*a);
  }
  const double elapsed = nowMicros() - start;
  posix_spawn_file_actions_destroy(&fa);
  return elapsed;
}

static int cmpDouble(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

// Nearest-rank percentile of sorted values.
static double percentile(const double* v, int n, double p) {
  int k = (int)(p / 100.0 * n + 0.5);
  if (k < 1) k = 1;
  if (k > n) k = n;
  return v[k - 1];
}

static double median(const double* v, int n) {
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// xorshift64*: a fixed seed gives the same order on every run.
static uint64_t rngState;
static uint64_t rng(void) {
  rngState ^= rngState >> 12;
  rngState ^= rngState << 25;
  rngState ^= rngState >> 27;
  return rngState * 2685821657736338717ULL;
}

int main(int argc, char** argv) {
  long rounds = 200, warmup = 10;
  rngState = 88172645463325252ULL;
  int opt;
  while ((opt = getopt(argc, argv, "r:w:s:e:")) != -1) {
    switch (opt) {
      case 'r':
        rounds = atol(optarg);
        break;
      case 'w':
        warmup = atol(optarg);
        break;
      case 's':
        rngState = strtoull(optarg, NULL, 10) | 1;
        break;
      case 'e':
        stderrPath = optarg;
        break;
      default:
        die("usage: interleave [-r ROUNDS] [-w WARMUP] [-s SEED] [-e FILE] PLAN");
    }
  }
  if (optind + 1 != argc || rounds < 1 || warmup < 0)
    die("usage: interleave [-r ROUNDS] [-w WARMUP] [-s SEED] [-e FILE] PLAN");
  readPlan(argv[optind]);
  for (int i = 0; i < nrows; i++) {
    rows[i].samples = xmalloc(sizeof(double) * (size_t)rounds);
    rows[i].next = 1;
  }

  int order[kMaxRows];
  for (int i = 0; i < nrows; i++) order[i] = i;
  for (long round = -warmup; round < rounds; round++) {
    for (int i = nrows - 1; i > 0; i--) {  // Fisher-Yates
      const int j = (int)(rng() % (uint64_t)(i + 1));
      const int t = order[i];
      order[i] = order[j];
      order[j] = t;
    }
    for (int i = 0; i < nrows; i++) {
      struct row* r = &rows[order[i]];
      const double us = runRow(r);
      if (round >= 0) r->samples[r->nsamples++] = us;
    }
  }

  for (int i = 0; i < nrows; i++) {
    struct row* r = &rows[i];
    double sum = 0;
    for (int k = 0; k < r->nsamples; k++) sum += r->samples[k];
    qsort(r->samples, (size_t)r->nsamples, sizeof(double), cmpDouble);
    printf("%s\t%d\t%.1f\t%.1f\t%.1f\t%.1f\t%.1f\n", r->label, r->nsamples,
           median(r->samples, r->nsamples), percentile(r->samples, r->nsamples, 10),
           percentile(r->samples, r->nsamples, 90), r->samples[0], sum / r->nsamples);
  }
  return 0;
}
