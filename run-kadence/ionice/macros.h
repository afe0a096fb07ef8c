// The kernel's I/O priority value layout: class above bit 13, data below.
#ifndef KADENCE_RUN_KADENCE_IONICE_MACROS_H_
#define KADENCE_RUN_KADENCE_IONICE_MACROS_H_

#include <cstdint>

namespace kadence::ionice {

inline constexpr int kIOPrioClassShift = 13;

/// class << 13 | data.
uint32_t ValueToPrio(int cls, int data);

}  // namespace kadence::ionice

#endif  // KADENCE_RUN_KADENCE_IONICE_MACROS_H_
