// The interface every limiting method implements.
#ifndef KADENCE_RUN_KADENCE_LIMITER_H_
#define KADENCE_RUN_KADENCE_LIMITER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "run-kadence/error.h"
#include "run-kadence/exec.h"

namespace kadence {

/// "krt", "cgroups" or "nice".
using LimitMethod = std::string_view;

/// Limit always hands back a command to run, also together with an error.
struct LimitResult {
  Command cmd;
  Status err;
};

class Limiter {
 public:
  virtual ~Limiter() = default;
  /// Applies the limits of the two levels (1..7) and returns the command to execute.
  virtual LimitResult Limit(uint8_t cpu, uint8_t io,
                            const std::vector<std::string>& args) const = 0;
  virtual LimitMethod Name() const = 0;
};

class SupportedLimiter : public Limiter {
 public:
  virtual bool Supported() const = 0;
};

/// Error text for a level without a table entry: "CPU intensity level 9 is not defined for nice".
std::string undefinedLevel(std::string_view resource, unsigned level, std::string_view method);

/// The plain command for an empty argument list, with the error that says so.
LimitResult emptyCommand();

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_LIMITER_H_
