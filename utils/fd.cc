// Whole writes over short writes and interruptions.
#include "utils/fd.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

namespace kadence {

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = RetryOnEintr([&] { return ::write(fd, p, size); });
    if (n < 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAllNoSigpipe(int fd, const void* data, size_t size) {
  // SIGPIPE is held back for the write, and one that the write raised is taken away again.
  sigset_t pipeOnly, old, pending;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  (void)::pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
  // One that was pending already is the caller's, not ours to take.
  const bool pendingBefore = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  const bool ok = WriteAll(fd, data, size);
  const int err = errno;
  if (!pendingBefore && ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
    const timespec now{};
    (void)RetryOnEintr([&] { return ::sigtimedwait(&pipeOnly, nullptr, &now); });
  }
  (void)::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return ok;
}

}  // namespace kadence
