// The cgroup version 2 limiter: the tool joins a leaf of its keyed group and writes the limits.
#include "run-kadence/cgroup2.h"

#include <unistd.h>

#include "run-kadence/block_devices.h"
#include "run-kadence/cgroup_v1.h"
#include "run-kadence/cgroups.h"
#include "run-kadence/log.h"
#include "run-kadence/path.h"
#include "run-kadence/systemd_scope.h"
#include "utils/fs.h"

namespace kadence {

bool Cgroup2::Supported() const {
  if (!filesystemSupported("cgroup2")) return false;
  // A directory of that name on another file system (the tmpfs of version 1 hierarchies) is not
  // the unified tree.
  Result<uint64_t> type = appFs.fsType(root_);
  if (!type || *type != kCgroup2Magic) return false;
  Result<std::string> controllers = appFs.readFile(JoinPath(root_, "cgroup.controllers"));
  return controllers && listsControllers(*controllers);
}

Status Cgroup2::applyLimits(const CpuIntensity& cpu, const IoIntensity& io) const {
  if (SubsliceKey.empty()) return Error("subslice key is empty");
  // Where systemd owns the tree, it makes the group: a slice per key and a scope per run.
  if (SystemdRunning()) return JoinSystemdScope(SubsliceKey, cpu, io);
  Result<UnifiedGroup> group = openUnifiedGroup(root_, std::string(kBaseSlice) + "/" + SubsliceKey);
  if (!group) return Error::Wrap("could not create cgroup", group.error());
  if (!group->found) LogMessage("cgroup not found, creating new");
  if (Status err = completeUnifiedGroup(root_, *group))
    return Error::Wrap("could not create cgroup", *err);
  if (Status err = joinUnifiedGroup(group->dir, ::getpid()))
    return Error::Wrap("could not add self to the cgroup", *err);

  // The process is in the group already, so lsblk runs inside it too.
  Result<std::vector<deviceID>> devices = blockDevices();
  if (!devices) return Error::Wrap("could not get block devices", devices.error());

  if (Status err = setCpuMax(group->dir, cpu.quotaUsec(kCpuPeriodUsec), kCpuPeriodUsec))
    return Error::Wrap("could not update limits for cgroup", *err);
  if (Status err = setIoMax(group->dir, *devices, io.bytesPerSecond, io.opsPerSecond))
    return Error::Wrap("could not update limits for cgroup", *err);
  return std::nullopt;
}

}  // namespace kadence
