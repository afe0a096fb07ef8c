// What a run gets when its group's limits cannot be applied: the nice method's means for the
// resources that failed, never a priority above the caller's own.
#ifndef KADENCE_RUN_KADENCE_PRIORITY_FALLBACK_H_
#define KADENCE_RUN_KADENCE_PRIORITY_FALLBACK_H_

#include <optional>
#include <string>

#include "run-kadence/level.h"

namespace kadence {

/// The caller's priorities as the kernel reports them.
struct CallerPriorities {
  int nice = 0;
  int ioClass = 0;  // ionice's class: none, realtime, best-effort, idle
  int ioData = 0;
};

/// What to set: a nice value and best-effort data, each only where it lowers the caller's
/// priority (levels whose nice value or I/O data would raise it keep the caller's).
struct PriorityChoice {
  std::optional<int> nice;
  std::optional<int> ioData;
};

/// The choice for the failed resources (cpu, io) at these intensities. A caller without an I/O
/// class runs at the best-effort data its nice value gives; an idle caller stays idle.
PriorityChoice ChoosePriorities(const CallerPriorities& caller, const Intensity& intensity,
                                bool cpu, bool io);

/// Reads the caller's priorities, sets the choice on this process (whose main thread later
/// execs the command) and returns the words for the log line: "nice 10, best-effort I/O
/// priority 7", "the caller's nice 0", or what could not be set and why.
std::string FallBackToPriorities(const Intensity& intensity, bool cpu, bool io);

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_PRIORITY_FALLBACK_H_
