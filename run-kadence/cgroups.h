// The cgroup limiter: the tool joins a keyed group below the base slice and writes its limits.
#ifndef KADENCE_RUN_KADENCE_CGROUPS_H_
#define KADENCE_RUN_KADENCE_CGROUPS_H_

#include "run-kadence/block_devices.h"
#include "run-kadence/cgroup_v1.h"
#include "run-kadence/limiter.h"

namespace kadence {

/// Joins the key's group below the base slice in every cgroup version 1 hierarchy and writes its
/// CPU quota and disk throttles; the command inherits the membership across execve.
class Cgroups : public Limiter {
 public:
  explicit Cgroups(std::string key, HostPaths host = HostPaths())
      : SubsliceKey(std::move(key)), host_(std::move(host)) {}

  LimitMethod Name() const override { return "cgroups"; }
  bool Supported() const override;

  /// True when /sys/fs/cgroup/NAME exists for every name.
  bool controllersSupported(const std::vector<std::string>& names) const;

  std::string SubsliceKey;

 private:
  /// Joins (or creates) the keyed group and writes the CPU quota and the disk throttles.
  Status applyLimits(const CpuIntensity& cpu, const IoIntensity& io) const override;

  HostPaths host_;
};

/// True when a line of /proc/filesystems ends in exactly this name.
bool filesystemSupported(const std::string& name);
/// One throttle per device, in device order, all at the given rate.
std::vector<throttleEntry> deviceLimits(const std::vector<deviceID>& devices, uint64_t rate);

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_CGROUPS_H_
