// The cgroup version 2 limiter: the tool joins a leaf of its keyed group in the unified tree, and
// the group gets the limits.
#ifndef KADENCE_RUN_KADENCE_CGROUP2_H_
#define KADENCE_RUN_KADENCE_CGROUP2_H_

#include <string>
#include <utility>

#include "run-kadence/cgroup_v2.h"
#include "run-kadence/limiter.h"

namespace kadence {

/// On a host with the unified tree alone: makes the key's group below the base slice with the cpu
/// and io controllers handed down to it, joins its leaf and writes the group's cpu.max and
/// io.max; the command inherits the membership across execve.
class Cgroup2 : public Limiter {
 public:
  /// root: where the unified tree is mounted; tests use a fake tree.
  explicit Cgroup2(std::string key, std::string root = kUnifiedRoot)
      : SubsliceKey(std::move(key)), root_(std::move(root)) {}

  LimitMethod Name() const override { return "cgroup2"; }
  /// The filesystem list has cgroup2, the root is a cgroup2 mount and offers cpu and io.
  bool Supported() const override;

  std::string SubsliceKey;

 private:
  /// Makes the group, joins its leaf, then writes the CPU quota and the disk limits.
  Status applyLimits(const CpuIntensity& cpu, const IoIntensity& io) const override;

  std::string root_;
};

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_CGROUP2_H_
