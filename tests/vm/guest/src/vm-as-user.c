// vm-as-user UID COMMAND [ARG...]: drops every group and becomes user and group UID, then
// COMMAND (looked up on PATH): a caller without root.
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: vm-as-user UID COMMAND [ARG...]\n");
    return 2;
  }
  const uid_t id = (uid_t)atol(argv[1]);
  if (setgroups(0, NULL) != 0 || setgid(id) != 0 || setuid(id) != 0) {
    perror("vm-as-user");
    return 125;
  }
  execvp(argv[2], argv + 2);
  perror(argv[2]);
  return 127;
}
