// I/O priority values.
#include "run-kadence/ionice/macros.h"

namespace kadence::ionice {

uint32_t ValueToPrio(int cls, int data) {
  return static_cast<uint32_t>(cls) << kIOPrioClassShift | static_cast<uint32_t>(data);
}

}  // namespace kadence::ionice
