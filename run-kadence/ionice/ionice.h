// The ioprio_set system call, made directly.
#ifndef KADENCE_RUN_KADENCE_IONICE_IONICE_H_
#define KADENCE_RUN_KADENCE_IONICE_IONICE_H_

#include "utils/error.h"

namespace kadence::ionice {

inline constexpr int kIOPrioWhoProcess = 1;
inline constexpr int kIOPrioClassNone = 0;
inline constexpr int kIOPrioClassRT = 1;
inline constexpr int kIOPrioClassBE = 2;
inline constexpr int kIOPrioClassIdle = 3;

/// ioprio_set(which, who, prio); the error carries the kernel's errno.
Status SetIOPriority(int which, int who, int prio);
/// ioprio_get(which, who): the priority value, class and data together.
Result<int> GetIOPriority(int which, int who);

}  // namespace kadence::ionice

#endif  // KADENCE_RUN_KADENCE_IONICE_IONICE_H_
