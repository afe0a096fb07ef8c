// The ioprio_set system call; glibc has no wrapper for it.
#include "run-kadence/ionice/ionice.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace kadence::ionice {

Status SetIOPriority(int which, int who, int prio) {
  if (::syscall(SYS_ioprio_set, which, who, prio) != 0) return SystemError(errno);
  return std::nullopt;
}

Result<int> GetIOPriority(int which, int who) {
  const long prio = ::syscall(SYS_ioprio_get, which, who);
  if (prio < 0) return SystemError(errno);
  return static_cast<int>(prio);
}

}  // namespace kadence::ionice
