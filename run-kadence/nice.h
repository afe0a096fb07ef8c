// The priority limiter: the tool's own nice value and best-effort I/O priority.
#ifndef KADENCE_RUN_KADENCE_NICE_H_
#define KADENCE_RUN_KADENCE_NICE_H_

#include "run-kadence/limiter.h"

namespace kadence {

class Nice : public SupportedLimiter {
 public:
  LimitResult Limit(uint8_t cpu, uint8_t io, const std::vector<std::string>& args) const override;
  LimitMethod Name() const override { return "nice"; }
  bool Supported() const override { return true; }

  Status setIntensityCPU(uint8_t level) const;
  Status setIntensityIO(uint8_t level) const;
};

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_NICE_H_
