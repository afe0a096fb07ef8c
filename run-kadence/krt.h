// The kernel-container limiter: limits of container 255 and the wrapper that enters it.
#ifndef KADENCE_RUN_KADENCE_KRT_H_
#define KADENCE_RUN_KADENCE_KRT_H_

#include "run-kadence/limiter.h"

namespace kadence {

class KRT : public SupportedLimiter {
 public:
  LimitResult Limit(uint8_t cpu, uint8_t io, const std::vector<std::string>& args) const override;
  LimitMethod Name() const override { return "krt"; }
  bool Supported() const override;

  Status applyLimits(int64_t cpu, int64_t io, int64_t iops) const;
  std::vector<std::string> wrapArgs(const std::vector<std::string>& args) const;
};

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_KRT_H_
