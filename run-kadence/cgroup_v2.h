// A small cgroup version 2 layer: groups of the unified tree, their controllers, members and
// limits.
#ifndef KADENCE_RUN_KADENCE_CGROUP_V2_H_
#define KADENCE_RUN_KADENCE_CGROUP_V2_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "run-kadence/block_devices.h"
#include "utils/error.h"

namespace kadence {

/// Where the unified tree is mounted.
inline constexpr char kUnifiedRoot[] = "/sys/fs/cgroup";
/// statfs's f_type of a cgroup version 2 mount.
inline constexpr uint64_t kCgroup2Magic = 0x63677270;
/// The controllers the tool hands down to its groups.
inline constexpr std::string_view kUnifiedControllers[] = {"cpu", "io"};
/// The leaf below a key's group that the tool's process joins: a group that hands controllers
/// to its children may hold no process itself, and the key's group does.
inline constexpr char kUnifiedLeaf[] = "run";

/// True when a controller list (cgroup.controllers, cgroup.subtree_control) names every one of
/// kUnifiedControllers.
bool listsControllers(std::string_view list);

/// A group of the unified tree as openUnifiedGroup found it.
struct UnifiedGroup {
  std::string path;  // cleaned, below the root
  std::string dir;
  bool found = false;      // its directory exists
  bool handsDown = false;  // it hands kUnifiedControllers to its children
};

/// The group below root, not yet touched. A path that checkGroupPath refuses, or too long for
/// the kernel, is refused here, before anything is made.
Result<UnifiedGroup> openUnifiedGroup(const std::string& root, const std::string& path);
/// Makes what the group lacks: every missing level, kUnifiedControllers enabled in
/// cgroup.subtree_control of root, of every level and of the group itself, top down, and its leaf
/// kUnifiedLeaf. Levels and controllers that a concurrent run made first are success.
Status completeUnifiedGroup(const std::string& root, const UnifiedGroup& group);
/// Writes the pid to the group's cgroup.procs.
Status joinUnifiedGroup(const std::string& dir, int pid);
/// cpu.max: "QUOTA PERIOD", microseconds.
Status setCpuMax(const std::string& dir, int64_t quota, int64_t period);
/// io.max: one "MAJ:MIN rbps=B wbps=B riops=N wiops=N" per device, in device order.
Status setIoMax(const std::string& dir, const std::vector<deviceID>& devices,
                int64_t bytesPerSecond, int64_t opsPerSecond);

/// checkPathLength for the files this layer opens in the group's directory below root.
Status checkUnifiedLength(std::string_view root, std::string_view groupPath);
/// A failed control-file operation, with the kernel's common refusals named: what the errno
/// means for that file, in parentheses after the system's text.
Error controlFileError(const Error& err, std::string_view file);

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_CGROUP_V2_H_
