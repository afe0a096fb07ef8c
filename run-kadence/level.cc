// Intensity levels: the one table every method reads its values from.
#include "run-kadence/level.h"

#include <iterator>

namespace kadence {
namespace {

// Row i is level i + 1. Level 7's bandwidth is 300 MiB/s, a jump from level 6's 12 MiB/s.
// clang-format off
constexpr Intensity kIntensities[] = {
    // CPU: percent, nice value    I/O: bytes/s, operations/s, best-effort data
    {{ 20,  10},                   {   1048576, 1024, 7}},
    {{ 34,   5},                   {   2097152, 2048, 5}},
    {{ 48,   1},                   {   5242880, 3072, 4}},
    {{ 62,  -5},                   {   7340032, 4096, 3}},
    {{ 76, -10},                   {  10485760, 5120, 2}},
    {{ 90, -15},                   {  12582912, 6144, 1}},
    {{100, -16},                   { 314572800, 7168, 0}},
};
// clang-format on
static_assert(std::size(kIntensities) == Level::kMax);

}  // namespace

const Intensity& IntensityOf(Level level) { return kIntensities[level.value() - 1]; }

}  // namespace kadence
