// The cgroup limiter: the tool joins a keyed group below the base slice and writes its limits.
#ifndef KADENCE_RUN_KADENCE_CGROUPS_H_
#define KADENCE_RUN_KADENCE_CGROUPS_H_

#include "run-kadence/block_devices.h"
#include "run-kadence/cgroup_v1.h"
#include "run-kadence/limiter.h"

namespace kadence {

class Cgroups : public SupportedLimiter {
 public:
  explicit Cgroups(std::string key, HostPaths host = HostPaths())
      : SubsliceKey(std::move(key)), host_(std::move(host)) {}

  LimitResult Limit(uint8_t cpu, uint8_t io, const std::vector<std::string>& args) const override;
  LimitMethod Name() const override { return "cgroups"; }
  bool Supported() const override;

  /// Joins (or creates) the keyed group and writes the CPU quota and the disk throttles.
  Status applyLimits(int64_t cpu, int64_t bps, int64_t iops) const;
  /// True when /sys/fs/cgroup/NAME exists for every name.
  bool controllersSupported(const std::vector<std::string>& names) const;

  std::string SubsliceKey;

 private:
  HostPaths host_;
};

/// True when a line of /proc/filesystems ends in exactly this name.
bool filesystemSupported(const std::string& name);
/// One throttle per device, in device order, all at the given rate.
std::vector<throttleEntry> deviceLimits(const std::vector<deviceID>& devices, uint64_t rate);

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_CGROUPS_H_
