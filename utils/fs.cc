// The filesystem seam: how the readers and the methods' checks reach files.
#include "utils/fs.h"

#include <sys/stat.h>

namespace kadence {

// Bound here too, so code that runs without the start-up sequence (tests) finds a usable handle.
AppFs appFs = OsFs();

AppFs OsFs() {
  return AppFs{
      [](const std::string& path) -> Result<std::unique_ptr<Reader>> {
        Result<UniqueFd> fd = OpenRead(path);
        if (!fd) return fd.error();
        return std::unique_ptr<Reader>(new FdReader(std::move(*fd)));
      },
      [](const std::string& path) { return ReadFile(path, kMaxReleaseFile); },
      FileExists,
  };
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace kadence
