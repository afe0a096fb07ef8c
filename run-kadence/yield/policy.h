// How a yielding key's limits follow the host's other work: the decision alone, one interval at
// a time, from what the other groups did. The loop feeds it and carries its steps out.
#ifndef KADENCE_RUN_KADENCE_YIELD_POLICY_H_
#define KADENCE_RUN_KADENCE_YIELD_POLICY_H_

#include <cstdint>

#include "run-kadence/level.h"

namespace kadence {

/// What the host's other groups did over one interval, per second of it.
struct OthersSample {
  double cpuStallMs = 0;  // "some" CPU stall
  double ioStallMs = 0;   // "some" I/O stall
  double cpuUseMs = 0;    // CPU time used
  double ioOps = 0;       // read and write operations
};

/// The limits a yielding key is held at: its CPU share in percent of one CPU, and its rates on
/// each disk (bytes and operations per second, reads and writes alike).
struct YieldStep {
  int64_t cpuPercent = 0;
  int64_t ioBps = 0, ioIops = 0;
  bool operator==(const YieldStep&) const = default;
};

/// The levels a run asked for are the ceiling. When the other groups stall, or use the CPU time
/// or the disk the key would need, the key drops at once to its floor: 1 % of one CPU and a
/// sixteenth of level 1's disk rates, which still let it progress. Once they have been quiet for an
/// interval it climbs back one step per interval, in three steps (the disk through the levels
/// between 1 and the ceiling), so that it is at its ceiling within five seconds of the host
/// going quiet and never moves more than once a second.
class YieldPolicy {
 public:
  /// The floor's CPU share: the smallest quota the kernel takes per 100 ms period.
  static constexpr int64_t kCpuFloorPercent = 1;
  /// The floor's disk rates, as a part of level 1's: a reader at level 1 still takes the disk
  /// often enough to show in a foreground's slowest reads (1.44x their 99th percentile alone in
  /// the v2 guest), one at a sixteenth of it once a second, too rarely to reach that percentile.
  static constexpr int64_t kIoFloorDivisor = 16;
  /// Stall marks, per second: far below what a contended foreground shows (hundreds of
  /// milliseconds), above a quiet host's passing work (as the pressure triggers).
  static constexpr double kCpuStallMarkMs = 150;
  static constexpr double kIoStallMarkMs = 50;
  /// The others' I/O operations per second above which the disk counts as in use: a foreground
  /// that no longer stalls because the key gave way must hold it down, or it swings back up.
  static constexpr double kIoOpsMark = 16;
  /// What the others' CPU use must leave free, beside the key's ceiling, for the key to climb.
  static constexpr double kCpuMarginMs = 100;
  static constexpr double kCpuUseMarkMinMs = 50;
  static constexpr unsigned kSteps = 3;

  /// onlineCpus: the CPUs the host's work shares, to tell whether the others leave room.
  YieldPolicy(Level cpuCeiling, Level ioCeiling, long onlineCpus);

  /// A pressure trigger fired: the resource gives way at once, before the interval ends.
  YieldStep GiveWay(bool cpu, bool io);
  /// One interval's sample: busy resources drop to the floor, quiet ones climb a step.
  /// changeMs: how long the loop's own changes of the limits took in the interval, per second
  /// of it. The service manager and the helper do that work in the others' groups, where it
  /// can cause at most that much stall and that duration on every CPU of use; a resource busy
  /// only with it counted is neither: it holds its step. Without it a change made through
  /// systemd on a slow host looks like the host getting busy, and the key drops as soon as it
  /// climbs; counted as quiet, a foreground starting in the interval of a drop would draw the
  /// key straight back up.
  YieldStep Interval(const OthersSample& sample, double changeMs = 0);
  /// New ceiling levels: a later run of the key asked for them. Yielding resources stay down.
  YieldStep SetCeiling(Level cpu, Level io);

  YieldStep Current() const;
  YieldStep Ceiling() const;
  /// True while any resource is below its ceiling.
  bool Yielding() const { return !(Current() == Ceiling()); }
  /// The others' CPU use per second above which the key's ceiling would not fit beside them.
  double CpuUseMarkMs() const;

 private:
  Level cpuCeiling_, ioCeiling_;
  long onlineCpus_;
  unsigned cpuStep_ = kSteps, ioStep_ = kSteps;  // kSteps: the ceiling; 0: the floor
};

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_YIELD_POLICY_H_
