// Directory listings: the entries of a directory, read through one close-on-exec descriptor.
#ifndef KADENCE_UTILS_DIR_H_
#define KADENCE_UTILS_DIR_H_

#include <optional>
#include <string>
#include <vector>

#include "utils/error.h"

namespace kadence {

struct DirEntry {
  std::string name;
  bool isDir;  // a directory itself, not a link to one
};

/// The entries of dir in the order the file system gives them, "." and ".." left out; none when
/// dir does not exist.
Result<std::optional<std::vector<DirEntry>>> ListDirectory(const std::string& dir);

}  // namespace kadence

#endif  // KADENCE_UTILS_DIR_H_
