// The filesystem seam: how the readers and the methods' checks reach files.
#ifndef KADENCE_UTILS_FS_H_
#define KADENCE_UTILS_FS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "utils/error.h"
#include "utils/lines.h"

namespace kadence {

/// How files are opened, read whole and tested for existence, and what kind of file system holds
/// a path; tests put an in-memory fake in its place.
struct AppFs {
  std::function<Result<std::unique_ptr<Reader>>(const std::string& path)> open;
  std::function<Result<std::string>(const std::string& path)> readFile;
  std::function<bool(const std::string& path)> exists;
  /// The magic number of the file system the path lies on (statfs's f_type).
  std::function<Result<uint64_t>(const std::string& path)> fsType;
};
/// Release files are read no further than this: what lies beyond is ignored, as an over-long
/// line and what follows it are, so a huge or endless file (a device bound over it) costs no
/// more than this in memory and time.
inline constexpr size_t kMaxReleaseFile = size_t{1} << 20;

/// The operating system's filesystem. Its whole reads serve the release files: readFile reads
/// the first kMaxReleaseFile bytes at most.
AppFs OsFs();

/// The handle the tool's reads and existence checks go through.
extern AppFs appFs;

/// True when the path's status can be read, symbolic links followed.
bool FileExists(const std::string& path);
/// statfs's f_type for the path.
Result<uint64_t> FileSystemType(const std::string& path);

}  // namespace kadence

#endif  // KADENCE_UTILS_FS_H_
