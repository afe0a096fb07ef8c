// The priority limiter: nice value and best-effort I/O priority of the tool's own process.
#include "run-kadence/nice.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "run-kadence/ionice/ionice.h"
#include "run-kadence/ionice/macros.h"

namespace kadence {
namespace {

// Indexed by level; entry 0 is unused, levels outside 1..7 have no entry.
constexpr int niceIntensityCPU[] = {0, 10, 5, 1, -5, -10, -15, -16};
constexpr int niceIntensityIO[] = {0, 7, 5, 4, 3, 2, 1, 0};
constexpr uint8_t kMaxLevel = 7;

}  // namespace

LimitResult Nice::Limit(uint8_t cpu, uint8_t io, const std::vector<std::string>& args) const {
  if (args.empty()) return emptyCommand();
  LimitResult r{MakeCommand(args[0], {args.begin() + 1, args.end()}), std::nullopt};
  if (Status err = setIntensityCPU(cpu)) {
    r.err = Error::Wrap("could not set CPU intensity", *err);
    return r;
  }
  if (Status err = setIntensityIO(io)) r.err = Error::Wrap("could not set IO intensity", *err);
  return r;
}

Status Nice::setIntensityCPU(uint8_t level) const {
  if (level < 1 || level > kMaxLevel) return Error(undefinedLevel("CPU", level, "nice"));
  // PRIO_PROCESS with getpid() addresses the main thread, the one that later calls execve.
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()), niceIntensityCPU[level]) != 0)
    return SystemError(errno);
  return std::nullopt;
}

Status Nice::setIntensityIO(uint8_t level) const {
  if (level < 1 || level > kMaxLevel) return Error(undefinedLevel("IO", level, "nice"));
  const uint32_t prio = ionice::ValueToPrio(ionice::kIOPrioClassBE, niceIntensityIO[level]);
  return ionice::SetIOPriority(ionice::kIOPrioWhoProcess, ::getpid(), static_cast<int>(prio));
}

}  // namespace kadence
