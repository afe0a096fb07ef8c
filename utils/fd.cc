// Whole writes over short writes and interruptions.
#include "utils/fd.h"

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

}  // namespace kadence
