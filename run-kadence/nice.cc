// The priority limiter: nice value and best-effort I/O priority of the tool's own process.
#include "run-kadence/nice.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "run-kadence/ionice/ionice.h"
#include "run-kadence/ionice/macros.h"

namespace kadence {

Status Nice::applyLimits(const CpuIntensity& cpu, const IoIntensity& io) const {
  // PRIO_PROCESS with getpid() addresses the main thread, the one that later calls execve.
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()), cpu.nice) != 0) {
    const int errnum = errno;
    return Error::Wrap("could not set CPU intensity", SystemError(errnum));
  }
  const uint32_t prio = ionice::ValueToPrio(ionice::kIOPrioClassBE, io.priorityData);
  if (Status err =
          ionice::SetIOPriority(ionice::kIOPrioWhoProcess, ::getpid(), static_cast<int>(prio)))
    return Error::Wrap("could not set IO intensity", *err);
  return std::nullopt;
}

}  // namespace kadence
