// Line reading with a limit; whole-file reads.
#include "utils/lines.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

namespace kadence {

Result<size_t> FdReader::Read(char* buf, size_t size) {
  const ssize_t n = RetryOnEintr([&] { return ::read(fd_.get(), buf, size); });
  if (n < 0) return SystemError(errno);
  return static_cast<size_t>(n);
}

Result<size_t> StringReader::Read(char* buf, size_t size) {
  const size_t n = std::min(size, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

bool LineReader::Next(std::string_view* line) {
  if (err_) return false;
  for (;;) {
    const size_t lf = buf_.find('\n', start_);
    if (lf != std::string::npos) {
      size_t len = lf - start_;
      if (len > kMaxLine) break;
      if (len > 0 && buf_[lf - 1] == '\r') --len;
      *line = std::string_view(buf_).substr(start_, len);
      start_ = lf + 1;
      return true;
    }
    if (buf_.size() - start_ > kMaxLine) break;
    if (eof_) {
      if (start_ == buf_.size()) return false;
      *line = std::string_view(buf_).substr(start_);
      start_ = buf_.size();
      return true;
    }
    // Keep only the unread tail, then fill. The chunk stays uninitialised and only what was
    // read is appended: growing buf_ by a whole chunk would zero-fill fresh heap pages that a
    // start-up read of a few hundred bytes never uses, and each one costs a page fault.
    buf_.erase(0, start_);
    start_ = 0;
    char chunk[16384];
    Result<size_t> n = r_.Read(chunk, sizeof chunk);
    if (!n) {
      err_ = n.error();
      return false;
    }
    buf_.append(chunk, *n);
    if (*n == 0) eof_ = true;
  }
  err_ = Error("line too long (over " + std::to_string(kMaxLine) + " bytes)");
  return false;
}

Result<std::string> ReadAll(int fd) {
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = RetryOnEintr([&] { return ::read(fd, buf, sizeof buf); });
    if (n < 0) return SystemError(errno);
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> ReadHeld(int fd) {
  char buf[4096];
  const ssize_t n = RetryOnEintr([&] { return ::pread(fd, buf, sizeof buf, 0); });
  if (n < 0) return SystemError(errno);
  return std::string(buf, static_cast<size_t>(n));
}

Result<UniqueFd> OpenRead(const std::string& path) {
  UniqueFd fd(RetryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd.valid()) return PathError("open", path, errno);
  return fd;
}

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  Result<UniqueFd> fd = OpenRead(path);
  if (!fd) return fd.error();
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    const ssize_t n = RetryOnEintr(
        [&] { return ::read(fd->get(), buf, std::min(sizeof buf, limit - out.size())); });
    if (n < 0) return PathError("read", path, errno);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace kadence
