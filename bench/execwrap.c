// execwrap: replaces itself with its arguments and does nothing else.
//
// Linked statically, it is the least any wrapper written against the C library can cost in
// front of a command: one more execve and the C library's start-up.
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  execv(argv[1], argv + 1);
  return 127;
}
