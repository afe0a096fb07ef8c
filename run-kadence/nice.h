// The priority limiter: the tool's own nice value and best-effort I/O priority.
#ifndef KADENCE_RUN_KADENCE_NICE_H_
#define KADENCE_RUN_KADENCE_NICE_H_

#include "run-kadence/limiter.h"

namespace kadence {

/// Sets the process's nice value and best-effort I/O priority, which the command inherits across
/// execve. Always supported, so it is the last candidate.
class Nice : public Limiter {
 public:
  LimitMethod Name() const override { return "nice"; }
  bool Supported() const override { return true; }

 private:
  Status applyLimits(const CpuIntensity& cpu, const IoIntensity& io) const override;
};

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_NICE_H_
