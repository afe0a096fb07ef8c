// Hosts whose cgroup tree belongs to systemd: the key's slice and the run's scope, asked of
// systemd by the kadence-systemd helper program.
#ifndef KADENCE_RUN_KADENCE_SYSTEMD_SCOPE_H_
#define KADENCE_RUN_KADENCE_SYSTEMD_SCOPE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "run-kadence/block_devices.h"
#include "run-kadence/level.h"
#include "utils/error.h"

namespace kadence {

/// True when this build has the kadence-systemd helper (CMake's KADENCE_SYSTEMD).
bool SystemdHelperBuilt();

/// Where the tool looks; tests point the paths into a scratch tree.
struct SystemdHost {
  /// Present as a directory exactly when systemd is PID 1.
  std::string runDir = "/run/systemd/system";
  /// udev's links: MAJ:MIN -> the disk's node.
  std::string devBlock = "/dev/block";
  /// The kernel's view of each disk, with its node name in uevent.
  std::string sysDevBlock = "/sys/dev/block";
  std::string dev = "/dev";
  /// The helper program; empty means the one installed with this binary.
  std::string helper;
  /// Whether there is an installed helper; tests see the other kind of build through it.
  bool helperBuilt = SystemdHelperBuilt();
};

/// True when runs should ask systemd for their group: systemd is PID 1 here (its runtime
/// directory is a directory, seen through appFs) and this build has the helper. When systemd
/// runs the host but the build has no helper, logs that the run uses its own group writes.
bool SystemdRunning(const SystemdHost& host = SystemdHost());

/// Gives the slice of the expanded key the levels' CPU quota and the rates on every whole disk,
/// then has systemd move this process into a new scope in it. Returns once systemd has finished
/// the scope's start job; errors carry systemd's error name and message. A disk without a
/// device node is left out and reported after the join.
Status JoinSystemdScope(const std::string& expandedKey, const CpuIntensity& cpu,
                        const IoIntensity& io, const SystemdHost& host = SystemdHost());

/// The device node of a whole disk: udev's /dev/block/MAJ:MIN link, else /dev/NAME with the
/// name from the kernel's uevent file; either must be that block device.
Result<std::string> DiskNode(const deviceID& disk, const SystemdHost& host = SystemdHost());

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_SYSTEMD_SCOPE_H_
