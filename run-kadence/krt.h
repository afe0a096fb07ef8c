// The kernel-container limiter: limits of container 255 and the wrapper that enters it.
#ifndef KADENCE_RUN_KADENCE_KRT_H_
#define KADENCE_RUN_KADENCE_KRT_H_

#include <string>
#include <utility>

#include "run-kadence/limiter.h"

namespace kadence {

/// Sets the limits of container 255 with the host's control tool and runs the command through
/// the host's wrapper inside it. Chosen only on a tarnwoodos host that offers the containers.
class KRT : public SupportedLimiter {
 public:
  KRT() = default;
  /// Runs `controlTool` in place of /usr/sbin/krtctl, so tests can use a stand-in.
  explicit KRT(std::string controlTool) : controlTool_(std::move(controlTool)) {}

  LimitResult Limit(uint8_t cpu, uint8_t io, const std::vector<std::string>& args) const override;
  LimitMethod Name() const override { return "krt"; }
  bool Supported() const override;

  /// Runs the control tool for container 255: CPU percent, I/O bytes per second (passed on in
  /// KiB), I/O operations per second.
  Status applyLimits(int64_t cpu, int64_t io, int64_t iops) const;
  /// "-n", "255", then args: the wrapper's arguments after its own name.
  std::vector<std::string> wrapArgs(const std::vector<std::string>& args) const;

 private:
  std::string controlTool_ = "/usr/sbin/krtctl";
};

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_KRT_H_
