// The unified cgroup version 2 layout: the key's group below the base slice of the unified tree,
// the run in its leaf. Its manager is the `cgroup2` method; the layer beneath it makes a group
// with its controllers handed down, joins a process to it and writes and reads its limits.
#ifndef KADENCE_RUN_KADENCE_CGROUP_V2_H_
#define KADENCE_RUN_KADENCE_CGROUP_V2_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "run-kadence/block_devices.h"
#include "run-kadence/cgroup/manager.h"
#include "utils/error.h"

namespace kadence {

/// The controllers the tool hands down to its groups.
inline constexpr std::string_view kUnifiedControllers[] = {"cpu", "io"};
/// The leaf below a key's group that the tool's process joins: a group that hands controllers
/// to its children may hold no process itself, and the key's group does.
inline constexpr char kUnifiedLeaf[] = "run";

/// On a host with the unified tree alone: makes the key's group below the base slice with the cpu
/// and io controllers handed down to it, joins its leaf and writes the group's cpu.max and
/// io.max; the command inherits the membership across execve.
class Cgroup2 : public Manager {
 public:
  explicit Cgroup2(Key key, HostPaths host = HostPaths())
      : Manager(std::move(key), std::move(host), kBaseSlice) {}

  LimitMethod Name() const override { return "cgroup2"; }
  /// The filesystem list has cgroup2, the root is a cgroup2 mount and offers cpu and io.
  bool Supported() const override;
  Result<bool> Find() override;
  bool IsLeaf(std::string_view name) const override { return name == kUnifiedLeaf; }
  bool HasLeaves() const override { return true; }
  /// cpu.max and io.max of the key's group, as `run` writes them.
  Status Change(const LevelChange& change) const override;
  /// cgroup.freeze of the key's group, which freezes the groups below it too.
  Status Freeze(bool frozen) const override;
  /// The key's loop, on the key's group: written once for the layouts of the unified tree, each
  /// changing its limits its own way (Change).
  std::optional<DetachedStart> PrepareYield() const override;
  Status Yield(Level cpu, Level io, const std::string& origin,
               std::optional<DetachedStart> early) const override;

 protected:
  /// A layout on the same tree with another base slice.
  Cgroup2(Key key, HostPaths host, std::string base)
      : Manager(std::move(key), std::move(host), std::move(base)) {}
  void readLimits(const std::string& path, GroupState* state) const override;
  /// The disks from sysfs (WholeDisks), the choice lsblk would give without starting it: on
  /// these layouts that start cost more than the rest of a run's start-up.
  Result<std::vector<deviceID>> disks() const override;

 private:
  /// Makes the group, joins its leaf, then writes the CPU quota and the disk limits.
  Status applyLimits(const CpuIntensity& cpu, const IoIntensity& io) const override;
  /// Both, unless this process is in the key's group; there the CPU quota is in force when
  /// cpu.max holds it (it goes in before the I/O rules).
  Unapplied unapplied(const CpuIntensity& cpu) const override;
};

/// The key's group directory in the unified tree at root when it exists; "no group for key"
/// otherwise.
Result<std::string> existingUnifiedGroup(const std::string& root, const std::string& groupPath,
                                         const Key& key);
/// Refuses, as pause must, a group that holds this process.
Status refuseOwnGroup(const std::string& groupPath);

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
/// Where a container's processes go when its cgroup root must hand controllers down.
inline constexpr char kContainerLeaf[] = "leaf";
/// Readies root to hand controllers down, before completeUnifiedGroup: a container's cgroup root
/// (a group of its own, unlike the tree's real root, so it has cgroup.type) that holds
/// processes cannot. With nest, those processes move into root/kContainerLeaf first; without,
/// the refusal comes at once, before any write. A read-only mount is refused the same way.
Status prepareUnifiedRoot(const std::string& root, bool nest);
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

/// "MAJ:MIN key=value ..." lines, "max" read as none.
std::map<std::string, std::map<std::string, std::optional<uint64_t>>> parseNestedKeyed(
    std::string_view text);
/// cpu.max: "QUOTA PERIOD" as percent of one CPU, none for "max".
std::optional<double> parseCpuMax(std::string_view text);

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_CGROUP_V2_H_
