// Directory listings: the entries of a directory, read through one close-on-exec descriptor.
#include "utils/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "utils/fd.h"

namespace kadence {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

Result<std::optional<std::vector<DirEntry>>> ListDirectory(const std::string& dir) {
  UniqueFd fd(
      RetryOnEintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<std::vector<DirEntry>>();
    return PathError("open", dir, errno);
  }
  // Until the stream exists the descriptor still belongs to fd, so a failed fdopendir leaves it to
  // be closed by fd's destructor.
  std::unique_ptr<DIR, DirCloser> d(::fdopendir(fd.get()));
  if (!d) return PathError("open", dir, errno);
  // From here closedir closes the descriptor; if fd kept it too, the same number would be closed
  // twice.
  fd.release();
  std::vector<DirEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end, so
    // errno must be cleared before each call to tell them apart.
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return PathError("readdir", dir, errno);
      return std::optional<std::vector<DirEntry>>(std::move(entries));
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems leave the type to be asked.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      // A link to a directory gives false, as DT_LNK does above. If the stat fails, the entry is
      // still listed, as a non-directory.
      isDir = ::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
              S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), isDir});
  }
}

}  // namespace kadence
