// The kernel-container limiter: limits of container 255 and the wrapper that enters it.
#ifndef KADENCE_RUN_KADENCE_KRT_H_
#define KADENCE_RUN_KADENCE_KRT_H_

#include <string>
#include <utility>
#include <vector>

#include "run-kadence/limiter.h"

namespace kadence {

/// Sets the limits of container 255 with the host's control tool and runs the command through
/// the host's wrapper inside it. Chosen only on a tarnwoodos host that offers the containers.
class KRT : public Limiter {
 public:
  KRT() = default;
  /// Runs `controlTool` in place of /usr/sbin/krtctl, so tests can use a stand-in.
  explicit KRT(std::string controlTool) : controlTool_(std::move(controlTool)) {}

  LimitMethod Name() const override { return "krt"; }
  bool Supported() const override;

  /// The control tool sets container 255 as a whole, while it runs: both levels are needed.
  Status Change(const LevelChange& change) const override;

  /// "-n", "255", then args: the wrapper's arguments after its own name.
  std::vector<std::string> wrapArgs(const std::vector<std::string>& args) const;

 private:
  /// Runs the control tool for container 255: CPU percent, I/O bandwidth (passed on in KiB per
  /// second), I/O operations per second.
  Status applyLimits(const CpuIntensity& cpu, const IoIntensity& io) const override;
  /// The wrapper gets the command exactly as written; it does its own lookup in the container.
  Command wrap(Command command, const std::vector<std::string>& args) const override;

  std::string controlTool_ = "/usr/sbin/krtctl";
};

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_KRT_H_
