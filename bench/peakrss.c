// peakrss: prints the peak resident set size of its process, in KiB, and exits.
//
// Run as the command of `kadence run`, it reports the peak of the kadence process itself: the
// kernel keeps the high-water mark of the image that execve replaced, and getrusage(RUSAGE_SELF)
// answers the larger of that and the current image's own (tiny, statically linked) peak. Child
// processes such as lsblk are not counted, unlike in a wait4 figure.
#include <stdio.h>
#include <sys/resource.h>

int main(void) {
  struct rusage u;
  if (getrusage(RUSAGE_SELF, &u) != 0) return 1;
  printf("%ld\n", u.ru_maxrss);
  return 0;
}
