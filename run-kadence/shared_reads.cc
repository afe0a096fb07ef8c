// A filesystem handle that reads each file once; the two release readers share it at start-up.
#include "run-kadence/shared_reads.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace kadence {
namespace {

// One opened file: what has been read from it so far, and how its reading ended.
struct Recording {
  explicit Recording(Result<std::unique_ptr<Reader>> opened) : source(std::move(opened)) {}

  Result<std::unique_ptr<Reader>> source;
  std::string bytes;
  bool ended = false;
  Status end;  // the read error that ended it; none for end of file
};

// A reader of a Recording: the recorded bytes first, then on from the file itself.
class Replay : public Reader {
 public:
  explicit Replay(std::shared_ptr<Recording> rec) : rec_(std::move(rec)) {}

  Result<size_t> Read(char* buf, size_t size) override {
    Recording& r = *rec_;
    if (pos_ < r.bytes.size()) {
      const size_t n = std::min(size, r.bytes.size() - pos_);
      r.bytes.copy(buf, n, pos_);
      pos_ += n;
      return n;
    }
    if (r.ended) {
      if (r.end) return *r.end;
      return size_t{0};
    }
    Result<size_t> n = (*r.source)->Read(buf, size);
    if (!n || *n == 0) {
      r.ended = true;
      if (!n) r.end = n.error();
      r.source->reset();  // nothing more to read: the descriptor goes now
      return n;
    }
    r.bytes.append(buf, *n);
    pos_ += *n;
    return n;
  }

 private:
  std::shared_ptr<Recording> rec_;
  size_t pos_ = 0;
};

struct Shared {
  AppFs base;
  std::map<std::string, std::shared_ptr<Recording>> opened;
  std::map<std::string, Result<std::string>> read;
};

}  // namespace

AppFs SharedReads(AppFs base) {
  auto shared = std::make_shared<Shared>();
  shared->base = std::move(base);
  return AppFs{
      [shared](const std::string& path) -> Result<std::unique_ptr<Reader>> {
        auto it = shared->opened.find(path);
        if (it == shared->opened.end())
          it = shared->opened.emplace(path, std::make_shared<Recording>(shared->base.open(path)))
                   .first;
        if (!it->second->source) return it->second->source.error();
        return std::unique_ptr<Reader>(new Replay(it->second));
      },
      [shared](const std::string& path) -> Result<std::string> {
        auto it = shared->read.find(path);
        if (it == shared->read.end())
          it = shared->read.emplace(path, shared->base.readFile(path)).first;
        return it->second;
      },
      shared->base.exists,
      shared->base.fsType,
  };
}

}  // namespace kadence
