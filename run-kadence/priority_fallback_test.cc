/*
 * Runs a table of caller priorities, levels and failed limits through ChoosePriorities and
 * compares the nice value and I/O priority data that come back. The rows hold it to one rule: a
 * value is chosen only for the side that failed, and only if it puts the caller lower than it
 * already stands.
 */
#include "run-kadence/priority_fallback.h"

#include <gtest/gtest.h>

#include <optional>

#include "run-kadence/ionice/ionice.h"

namespace kadence {
namespace {

struct Case {
  const char* what;
  CallerPriorities caller;
  int level;
  // A true flag marks the side whose limit failed; with cpu alone set, a default caller at level 1
  // gets nice 10 and no I/O data.
  bool cpu, io;
  std::optional<int> nice, ioData;
};

TEST(ChoosePrioritiesTest, LowersOnlyWhatFailedAndNeverRaises) {
  using ionice::kIOPrioClassBE;
  using ionice::kIOPrioClassIdle;
  using ionice::kIOPrioClassNone;
  using ionice::kIOPrioClassRT;
  constexpr std::nullopt_t kKeep = std::nullopt;
  // clang-format off
  const Case cases[] = {
      {"level 1 from defaults",              {0, kIOPrioClassNone, 0},  1, true,  true,  10,    7},
      {"only the CPU failed",                {0, kIOPrioClassNone, 0},  1, true,  false, 10,    kKeep},
      {"only the I/O failed",                {0, kIOPrioClassNone, 0},  2, false, true,  kKeep, 5},
      // Level 4 asks for nice -5 and data 3: both would raise a default caller.
      {"level 4 keeps a default caller's",   {0, kIOPrioClassNone, 0},  4, true,  true,  kKeep, kKeep},
      // Nice 15 gives best-effort data 7 already.
      {"a caller nicer than the level",      {15, kIOPrioClassNone, 0}, 1, true,  true,  kKeep, kKeep},
      {"level 3 beside nice 5's data 5",     {5, kIOPrioClassNone, 0},  3, true,  true,  kKeep, kKeep},
      {"best-effort caller below the level", {0, kIOPrioClassBE, 7},    2, false, true,  kKeep, kKeep},
      {"best-effort caller above the level", {0, kIOPrioClassBE, 0},    2, false, true,  kKeep, 5},
      {"an idle caller stays idle",          {0, kIOPrioClassIdle, 0},  1, false, true,  kKeep, kKeep},
      {"real time goes down to best effort", {0, kIOPrioClassRT, 4},    7, false, true,  kKeep, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    // The level is dereferenced unchecked, so a row may only use a number that Level::From
    // accepts.
    const PriorityChoice got = ChoosePriorities(
        c.caller, IntensityOf(*Level::From(static_cast<uint64_t>(c.level))), c.cpu, c.io);
    // Optionals are equal only if both are empty or both hold the same value, so a kKeep row fails
    // on any chosen value.
    EXPECT_EQ(got.nice, c.nice) << c.what;
    EXPECT_EQ(got.ioData, c.ioData) << c.what;
  }
}

}  // namespace
}  // namespace kadence
