// Line-by-line reading with the tool's line limit, over a descriptor or over bytes in memory.
#ifndef KADENCE_UTILS_LINES_H_
#define KADENCE_UTILS_LINES_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/fd.h"

namespace kadence {

/// A source of bytes; Read returns 0 at end of file.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(char* buf, size_t size) = 0;
};

/// Reads an owned descriptor.
class FdReader : public Reader {
 public:
  explicit FdReader(UniqueFd fd) : fd_(std::move(fd)) {}
  Result<size_t> Read(char* buf, size_t size) override;

 private:
  UniqueFd fd_;
};

/// Reads bytes held in memory.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t size) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

/// Splits a Reader into lines: a line ends at LF, a CR right before the LF is dropped, and a last
/// line without LF counts. A line longer than kMaxLine bytes (LF not counted) stops the reading
/// with an error, as does a read failure.
class LineReader {
 public:
  static constexpr size_t kMaxLine = 65535;
  explicit LineReader(Reader& r) : r_(r) {}

  /// The next line in *line (valid until the next call); false at the end or on an error.
  bool Next(std::string_view* line);
  /// After Next returned false: the error that stopped the reading, or none at end of file.
  const Status& err() const { return err_; }

 private:
  Reader& r_;
  std::string buf_;
  size_t start_ = 0;  // first byte of buf_ not yet handed out
  bool eof_ = false;
  Status err_;
};

/// Reads a whole descriptor into a string.
Result<std::string> ReadAll(int fd);
/// A small file held open (a control file up to 4 KiB), read whole from its start with one
/// pread: the same descriptor serves every reading.
Result<std::string> ReadHeld(int fd);
/// Opens path read-only and close-on-exec; the error reads "open PATH: text".
Result<UniqueFd> OpenRead(const std::string& path);
/// Reads a whole file, or its first `limit` bytes when it is longer; errors read
/// "open PATH: text" or "read PATH: text".
Result<std::string> ReadFile(const std::string& path, size_t limit = SIZE_MAX);

}  // namespace kadence

#endif  // KADENCE_UTILS_LINES_H_
