// A small cgroup version 1 layer: hierarchies, groups, attaching a process, writing limits.
#ifndef KADENCE_RUN_KADENCE_CGROUP_V1_H_
#define KADENCE_RUN_KADENCE_CGROUP_V1_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "run-kadence/error.h"

namespace kadence {

/// Every group the tool touches lies at or below this slice.
inline constexpr char kBaseSlice[] = "/Velmora.slice/Scan.slice";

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

Result<std::vector<Hierarchy>> discoverHierarchies(const HostPaths& host);
Result<GroupHandle> openGroup(const std::string& path, const HostPaths& host);
Result<GroupHandle> createGroup(const std::string& path, const HostPaths& host);
Status attachProcess(const GroupHandle& group, int pid);
Status setGroupLimits(const GroupHandle& group, const groupLimits& limits);
/// Open (create, truncate, mode 0), write all, close; repeated as a whole on EINTR.
Status writeControlFile(const std::string& path, const std::string& data);

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_CGROUP_V1_H_
