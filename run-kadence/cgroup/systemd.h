// The layout of hosts whose unified tree belongs to systemd: a slice per key and a transient
// scope per run, asked of systemd over D-Bus (systemd_calls). The method still
// shows as `cgroup2`: the groups are the unified tree's.
#ifndef KADENCE_RUN_KADENCE_CGROUP_SYSTEMD_H_
#define KADENCE_RUN_KADENCE_CGROUP_SYSTEMD_H_

#include <optional>
#include <string>
#include <string_view>

#include "run-kadence/block_devices.h"
#include "run-kadence/cgroup/v2.h"
#include "run-kadence/level.h"
#include "utils/error.h"

namespace kadence {

/// Gives the key's slice the levels' CPU quota and the rates on every whole disk, then has
/// systemd move this process into a new scope in it. The groups are read back as the unified
/// tree's; they are systemd's, so clean never removes them.
class Systemd : public Cgroup2 {
 public:
  explicit Systemd(Key key, HostPaths host = HostPaths());
  /// The slices the service manager of the user uid ("1000") made for runs of that user.
  Systemd(Key key, HostPaths host, const std::string& uid);

  /// The unified tree as for cgroup2, with systemd as PID 1 and this build holding the helper.
  bool Supported() const override;
  /// "systemd", or the user manager's unit.
  std::string_view Owner() const override { return owner_; }
  std::optional<std::string> HeldBy(const std::string& path) const override;
  /// The key's slice; none for a key that names no slice systemd would accept.
  std::optional<std::string> GroupOf(const Key& key) const override;
  bool IsLeaf(std::string_view name) const override;
  /// The slice's properties, at runtime only, through the helper.
  Status Change(const LevelChange& change) const override;
  /// The slice frozen or thawed by systemd, through the helper.
  Status Freeze(bool frozen) const override;

  /// Gives the key's slice the levels' CPU quota and the rates on every whole disk, then has
  /// systemd move this process into a new scope in it. Returns once systemd has finished the
  /// scope's start job; errors carry systemd's error name and message. A disk without a device
  /// node is left out and reported after the join.
  Status JoinScope(const CpuIntensity& cpu, const IoIntensity& io) const;

 private:
  Status applyLimits(const CpuIntensity& cpu, const IoIntensity& io) const override;
  /// Both, unless systemd moved this process into the key's slice: the slice's limits hold then
  /// (on every disk but one without a node).
  Unapplied unapplied(const CpuIntensity& cpu) const override;

  std::string uid_;  // the user whose manager made the slices; empty for the system's
  std::string owner_ = "systemd";
  std::string userGroup_;  // that manager's group, below which its slices lie
};

/// The user managers whose slices hold the base slice: one Systemd each, for status and clean.
std::vector<Systemd> UserManagers(const HostPaths& host = HostPaths());

/// True when runs should ask systemd for their group: systemd is PID 1 here (its runtime
/// directory is a directory, seen through appFs) and this build has the helper. When systemd
/// runs the host but the build has no helper, logs that the run uses its own group writes.
bool SystemdRunning(const HostPaths& host = HostPaths());

/// The device node of a whole disk: udev's /dev/block/MAJ:MIN link, else /dev/NAME with the
/// name from the kernel's uevent file; either must be that block device.
Result<std::string> DiskNode(const deviceID& disk, const HostPaths& host = HostPaths());

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_CGROUP_SYSTEMD_H_
