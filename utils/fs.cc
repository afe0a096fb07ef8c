// The filesystem seam: how the readers and the methods' checks reach files.
#include "utils/fs.h"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>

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
      FileSystemType,
  };
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<uint64_t> FileSystemType(const std::string& path) {
  struct statfs st;
  if (::statfs(path.c_str(), &st) != 0) return PathError("statfs", path, errno);
  return static_cast<uint64_t>(st.f_type);
}

}  // namespace kadence
