// What every group layout shares: the base slice and CPU period, the rules for group paths, the
// writes of control files, one level of mkdir, the file system checks and the readers of the
// control files' common forms.
#ifndef KADENCE_RUN_KADENCE_CGROUP_FS_H_
#define KADENCE_RUN_KADENCE_CGROUP_FS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "run-kadence/key.h"
#include "utils/error.h"

namespace kadence {

/// The CPU period both cgroup methods set, in microseconds.
inline constexpr int64_t kCpuPeriodUsec = 100000;
/// Where the cgroup file systems are mounted.
inline constexpr char kCgroupRoot[] = "/sys/fs/cgroup";
/// How long pause and resume wait for a group to report the new state.
inline constexpr int kFreezeTimeoutMs = 10000;
/// statfs's f_type of a cgroup version 2 mount.
inline constexpr uint64_t kCgroup2Magic = 0x63677270;

/// A directory that holds a layout's groups: a v1 hierarchy (named after its controller, or
/// "systemd"), or the one v2 mount.
struct Hierarchy {
  std::string name;
  std::string dir;
  bool operator==(const Hierarchy&) const = default;
};

/// The group path, cleaned, when it lies at or below base; an error otherwise. Every layout
/// guards its paths with it.
Result<std::string> checkGroupPath(const std::string& path, std::string_view base = kBaseSlice);

/// Fails, as "LAYER: group path too long for DIR (over N bytes)", when the kernel would refuse
/// a path the layer opens for the group (a clean path) below dir: dir, the group path and a
/// file name of longestName bytes reaching PATH_MAX. (The cgroup file system has no limit of
/// its own on an element's length.)
Status checkPathLength(std::string_view layer, std::string_view dir, std::string_view groupPath,
                       size_t longestName);

/// Open (truncate; create with mode 0 unless told not to), write all, close; repeated as a whole
/// on EINTR.
Status writeControlFile(const std::string& path, const std::string& data, bool create = true);
/// Creates one level of a group whose parent exists (755 before the umask). A directory already
/// there, or made meanwhile by a concurrent run, is success; anything else there is a failure.
Status mkdirLevel(const char* path);
/// Creates the directory and its missing parents, one level at a time.
Status mkdirAll(const std::string& path);

/// Control-file writes that can be taken back: each write names what to write to undo it, and
/// Undo writes those back, newest first. A change of several files is then either whole or, as
/// far as the kernel lets it, not made at all.
class ControlWrites {
 public:
  /// Writes data to the existing file at path; on success remembers undo for it.
  Status Write(const std::string& path, const std::string& data, std::string undo);
  /// Puts back what every successful write replaced, newest first; the failures, joined.
  Status Undo();

 private:
  std::vector<std::pair<std::string, std::string>> done_;
};

/// Writes the changes through ControlWrites and, when one fails, undoes the rest: the failure,
/// with the undo's own failure after it.
Status writeAllOrNothing(const std::vector<std::pair<std::string, std::string>>& writes,
                         const std::vector<std::string>& undos);

/// The group of this process: the path of the "0::" line of /proc/self/cgroup (controller
/// empty), or of the v1 line whose controller list names the controller.
Result<std::string> ownGroup(std::string_view controller,
                             const std::string& procCgroup = "/proc/self/cgroup");
/// True when path is group or lies below it.
bool isAtOrBelow(std::string_view path, std::string_view group);

/// Asks done every few milliseconds until it answers true, fails, or timeoutMs has passed; the
/// timeout is an error naming what was awaited.
Status waitUntil(const std::function<Result<bool>()>& done, int timeoutMs, std::string_view what);

/// True when a line of /proc/filesystems ends in exactly this name.
bool filesystemSupported(const std::string& name);
/// True when dir is the root of a cgroup version 2 mount (seen through appFs).
bool isUnifiedMount(const std::string& dir);
/// True when the file system holding dir is mounted read-only.
bool mountedReadOnly(const std::string& dir);

/// A control file's text; none when it does not exist (a controller the group lacks).
Result<std::optional<std::string>> readOptional(const std::string& path);
/// The names of the directories inside dir; none when dir does not exist.
Result<std::vector<std::string>> subdirectories(const std::string& dir);
/// Adds every directory below groupPath in the tree at root, as group paths, to *out.
Status walkGroups(const std::string& root, const std::string& groupPath,
                  std::set<std::string>* out);

/// "KEY N" lines: "name N" in a stat file, "MAJ:MIN N" in a throttle file.
std::map<std::string, uint64_t> parseFlatKeyed(std::string_view text);
/// cgroup.procs.
std::vector<int> parsePids(std::string_view text);
/// The first line of a control file's text, trimmed; "" when it could not be read.
std::string firstLine(const Result<std::string>& text);
/// A whole decimal number, nothing around it.
std::optional<uint64_t> parseNumber(std::string_view s);
/// The lines of a text, the last one without its newline.
std::vector<std::string_view> splitLines(std::string_view s);

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_CGROUP_FS_H_
