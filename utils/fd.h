// Descriptor ownership and EINTR retries.
#ifndef KADENCE_UTILS_FD_H_
#define KADENCE_UTILS_FD_H_

#include <errno.h>
#include <unistd.h>

#include <utility>

namespace kadence {

/// Owns one descriptor and closes it in its destructor. Close is never retried: on Linux the
/// descriptor is gone even when close reports EINTR.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

/// Repeats `f` while it fails with EINTR.
template <typename F>
auto RetryOnEintr(F f) {
  decltype(f()) r;
  do {
    r = f();
  } while (r == -1 && errno == EINTR);
  return r;
}

/// Writes every byte, looping over short writes; false with errno set on failure.
bool WriteAll(int fd, const void* data, size_t size);
/// WriteAll to a standard stream that may be a pipe nobody reads any more: the write then fails
/// like any other instead of ending the tool by SIGPIPE before it has run the command. The
/// SIGPIPE disposition is not touched, as the command inherits it.
bool WriteAllNoSigpipe(int fd, const void* data, size_t size);

}  // namespace kadence

#endif  // KADENCE_UTILS_FD_H_
