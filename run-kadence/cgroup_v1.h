// A small cgroup version 1 layer: hierarchies, groups, attaching a process, writing limits.
#ifndef KADENCE_RUN_KADENCE_CGROUP_V1_H_
#define KADENCE_RUN_KADENCE_CGROUP_V1_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/lines.h"

namespace kadence {

/// Every group the tool touches lies at or below this slice.
inline constexpr char kBaseSlice[] = "/Velmora.slice/Scan.slice";
/// The CPU period both cgroup methods set, in microseconds.
inline constexpr int64_t kCpuPeriodUsec = 100000;

/// The host files the layer reads; tests point them into a fake tree.
struct HostPaths {
  std::string mountinfo = "/proc/self/mountinfo";
  std::string uidMap = "/proc/self/uid_map";
  std::string hugepages = "/sys/kernel/mm/hugepages";
};

struct Hierarchy {
  std::string name;  // controller name, or "systemd"
  std::string dir;
  bool operator==(const Hierarchy&) const = default;
};

/// A group and the hierarchies in which it is active, in the fixed hierarchy order.
struct GroupHandle {
  std::string path;
  std::vector<Hierarchy> hierarchies;
  /// How many hierarchies the discovery that made the handle found: more than `hierarchies`
  /// holds when the group is missing from some of them.
  size_t discovered = 0;
  /// From createGroup: why the group could not be made in the discovered hierarchies that
  /// `hierarchies` lacks, one failure each, in order.
  std::vector<Error> failed;
};

struct throttleEntry {
  int64_t major = 0;
  int64_t minor = 0;
  uint64_t rate = 0;
  bool operator==(const throttleEntry&) const = default;
};

struct groupLimits {
  std::optional<int64_t> cpuQuota;
  std::optional<uint64_t> cpuPeriod;
  std::vector<throttleEntry> readBps, readIops, writeBps, writeIops;
};

/// The group path, cleaned, when it lies at or below base; an error otherwise. Every cgroup
/// layer guards its paths with it.
Result<std::string> checkGroupPath(const std::string& path, std::string_view base = kBaseSlice);

/// The known hierarchies present below the mount root of the first cgroup mount, in order.
Result<std::vector<Hierarchy>> discoverHierarchies(const HostPaths& host);
/// The group in the hierarchies where its directory exists. Both openGroup and createGroup
/// refuse a path that, cleaned, is not kBaseSlice or below it; the handle holds the cleaned path.
Result<GroupHandle> openGroup(const std::string& path, const HostPaths& host);
/// Creates the group's directory in every hierarchy (cpuset levels get their parent's CPUs and
/// memory nodes). A hierarchy that refuses it does not stop the others: the handle holds those
/// where the group now is, and `failed` the refusals; when every one refuses, the first
/// refusal is the error. A path that checkGroupLength refuses in any hierarchy is refused
/// before anything is created.
Result<GroupHandle> createGroup(const std::string& path, const HostPaths& host);
/// Writes the pid to cgroup.procs in every hierarchy of the handle; one that fails does not stop
/// the others, and leaves the handle. The failures, joined (JoinErrors), or none.
Status attachProcess(GroupHandle& group, int pid);
/// In each hierarchy, the CPU period, then the quota, then the four block-I/O throttle lists, in
/// that order; a failure ends the writes in its hierarchy only. The failures, joined, or none.
Status setGroupLimits(const GroupHandle& group, const groupLimits& limits);
/// Open (truncate; create with mode 0 unless told not to), write all, close; repeated as a whole
/// on EINTR.
Status writeControlFile(const std::string& path, const std::string& data, bool create = true);
/// Creates one level of a group whose parent exists (755 before the umask). A directory already
/// there, or made meanwhile by a concurrent run, is success; anything else there is a failure.
Status mkdirLevel(const char* path);

// The text parsers behind discoverHierarchies, free of file access so that they can be fuzzed.
/// The parent of the first cgroup mount point in mountinfo's lines; name is the file's, for
/// read errors.
Result<std::string> parseMountRoot(Reader& mountinfo, const std::string& name);
/// From uid_map's first line: false only for the initial namespace's "0 0 4294967295".
bool parseUserNamespace(Reader& uidMap);
/// The size in bytes of a "hugepages-SIZE" directory entry; none for a name of another form.
std::optional<uint64_t> hugePageSize(std::string_view name);

// The length rule of group creation, free of file access so that it can be fuzzed too.
/// Fails, as "LAYER: group path too long for DIR (over N bytes)", when the kernel would refuse
/// a path the layer opens for the group (a clean path) below dir: dir, the group path and a
/// file name of longestName bytes reaching PATH_MAX. (The cgroup file system has no limit of
/// its own on an element's length.)
Status checkPathLength(std::string_view layer, std::string_view dir, std::string_view groupPath,
                       size_t longestName);
/// checkPathLength for this layer's control files in a hierarchy directory.
Status checkGroupLength(std::string_view hierarchyDir, std::string_view groupPath);

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_CGROUP_V1_H_
