// Tests: an in-memory filesystem for the readers that reach files through AppFs.
#ifndef KADENCE_TESTS_SUPPORT_FAKE_FS_H_
#define KADENCE_TESTS_SUPPORT_FAKE_FS_H_

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "utils/fs.h"

namespace kadence {

/// Hands out its bytes at most `chunk` at a time, then fails with errnum (0: plain end of file);
/// counts the reads that reached it in *reads when given.
class ScriptedReader : public Reader {
 public:
  ScriptedReader(std::string data, int errnum, size_t chunk = SIZE_MAX, int* reads = nullptr)
      : data_(std::move(data)), errnum_(errnum), chunk_(chunk), reads_(reads) {}
  Result<size_t> Read(char* buf, size_t size) override {
    if (reads_ != nullptr) ++*reads_;
    if (pos_ == data_.size()) {
      if (errnum_ != 0) return SystemError(errnum_);
      return size_t{0};
    }
    const size_t n = std::min({size, chunk_, data_.size() - pos_});
    data_.copy(buf, n, pos_);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  int errnum_;
  size_t chunk_;
  int* reads_;
};

/// A file of the fake filesystem: its bytes, and the error that follows them, if any. A directory
/// is an empty file whose read fails with EISDIR.
struct FakeFile {
  std::string data;
  int readErrno = 0;
};
inline const FakeFile kDirectory{"", EISDIR};

/// An AppFs over `files` (a path exists when it is among them); every access is noted in *log when
/// given.
inline AppFs fakeFs(std::map<std::string, FakeFile> files,
                    std::vector<std::string>* log = nullptr) {
  auto shared = std::make_shared<std::map<std::string, FakeFile>>(std::move(files));
  return AppFs{
      [shared, log](const std::string& path) -> Result<std::unique_ptr<Reader>> {
        if (log != nullptr) log->push_back("open " + path);
        const auto it = shared->find(path);
        if (it == shared->end()) return PathError("open", path, ENOENT);
        return std::unique_ptr<Reader>(new ScriptedReader(it->second.data, it->second.readErrno));
      },
      [shared, log](const std::string& path) -> Result<std::string> {
        if (log != nullptr) log->push_back("read " + path);
        const auto it = shared->find(path);
        if (it == shared->end()) return PathError("open", path, ENOENT);
        if (it->second.readErrno != 0) return PathError("read", path, it->second.readErrno);
        return it->second.data;
      },
      [shared, log](const std::string& path) {
        if (log != nullptr) log->push_back("exists " + path);
        return shared->count(path) > 0;
      },
  };
}

}  // namespace kadence

#endif  // KADENCE_TESTS_SUPPORT_FAKE_FS_H_
