// The host's other work as the unified tree shows it: every group at the top of the tree but
// the one that holds the key's group, with a pressure trigger on each and their running totals.
// The key's own group, and any group holding it, is never watched: its own throttling would
// show up there and feed back into the decision.
#ifndef KADENCE_RUN_KADENCE_YIELD_PRESSURE_H_
#define KADENCE_RUN_KADENCE_YIELD_PRESSURE_H_

#include <poll.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "run-kadence/yield/policy.h"
#include "utils/error.h"
#include "utils/fd.h"

namespace kadence {

/// A trigger fires when a group's tasks stalled this long within the window, so that the key
/// gives way well within a second of a foreground starting. A CPU-bound foreground that the key
/// crowds stalls most of the time (hundreds of milliseconds a second); a quiet host's passing
/// work (a process started, a status call) stalled 44-58 ms in a second under emulation, so the
/// CPU's mark lies well above that, over a window long enough to pass such bursts.
struct PressureTrigger {
  int64_t stallUsec, windowUsec;
};
inline constexpr PressureTrigger kCpuTrigger{150000, 1000000};
/// A foreground waiting on the disk behind the key stalls from its first reads.
inline constexpr PressureTrigger kIoTrigger{50000, 500000};

/// What a group has done since it was made: stall and use in microseconds, I/O operations.
struct GroupTotals {
  uint64_t cpuStallUsec = 0, ioStallUsec = 0, cpuUseUsec = 0, ioOps = 0;
};

/// "some ... total=N": the N of the "some" line of a pressure file.
std::optional<uint64_t> parsePressureTotal(std::string_view text);
/// io.stat: the reads and writes, added up over the devices given ("MAJ:MIN"), or over every
/// device when devices is null.
uint64_t parseIoOps(std::string_view text, const std::set<std::string>* devices = nullptr);
/// io.stat: the devices with any read or write so far.
std::set<std::string> devicesUsed(std::string_view text);
/// What others did between two readings over elapsed seconds; a group present in only one of
/// them (made or removed meanwhile) counts for nothing.
OthersSample sampleBetween(const std::map<std::string, GroupTotals>& before,
                           const std::map<std::string, GroupTotals>& after, double seconds);

class OthersWatch {
 public:
  /// The groups at the top of the tree at root, but the one holding groupPath (a path below
  /// root). Fails when a group's pressure file is missing or refuses a trigger: a kernel
  /// without pressure stall information, or with it turned off.
  static Result<OthersWatch> Open(const std::string& root, const std::string& groupPath);

  /// One pollfd per trigger, to wait on for POLLPRI; Fired tells which resource one stands for.
  std::vector<pollfd> PollFds() const;
  /// For the index of a pollfd that reported POLLPRI: true for CPU, false for I/O.
  bool IsCpu(size_t index) const { return triggers_[index].cpu; }
  /// Each group's totals now, their I/O operations counted on the given disks only (the ones
  /// the key uses: the others' work on another disk takes nothing from it); a group gone
  /// meanwhile is left out.
  std::map<std::string, GroupTotals> Totals(const std::set<std::string>& disks) const;
  /// True when the top of the tree no longer holds the same groups: watch it anew.
  bool Stale() const;

 private:
  struct Trigger {
    UniqueFd fd;
    bool cpu;
  };
  // A watched group's files (files_[i] those of groups_[i]), held open: each interval reads
  // them with one pread each.
  struct Files {
    int cpuPressure = -1, ioPressure = -1;  // the triggers' descriptors
    UniqueFd cpuStat, ioStat;               // io.stat: none while the root keeps io to itself
  };
  static Result<std::vector<std::string>> groupsAtTop(const std::string& root,
                                                      const std::string& groupPath);

  std::string root_, groupPath_;
  std::vector<std::string> groups_;
  std::vector<Trigger> triggers_;
  std::vector<Files> files_;
};

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_YIELD_PRESSURE_H_
