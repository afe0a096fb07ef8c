// The limiting methods' common shape: the steps every method shares, and what each one supplies.
#ifndef KADENCE_RUN_KADENCE_LIMITER_H_
#define KADENCE_RUN_KADENCE_LIMITER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "run-kadence/exec.h"
#include "run-kadence/level.h"
#include "utils/error.h"

namespace kadence {

/// "krt", "cgroups", "cgroup2" or "nice".
using LimitMethod = std::string_view;

/// The limits a failed apply left without effect, which the run may make up for with
/// priorities.
struct Unapplied {
  bool cpu = false;
  bool io = false;
};

/// Limit always hands back a command to run, also together with an error.
struct LimitResult {
  Command cmd;
  Status err;
  Unapplied unapplied;  // with err: the methods that can tell say what is not in force
};

/// What `set` changes: either level or both.
struct LevelChange {
  std::optional<Level> cpu;
  std::optional<Level> io;
  /// Instead of cpu and io: a CPU share in percent of one CPU, and disk rates, that no level
  /// has (a yielding key's steps).
  std::optional<int64_t> cpuPercent;
  std::optional<IoIntensity> ioRates;

  /// What to write for the CPU, from cpuPercent or the cpu level; none leaves it as it is.
  std::optional<CpuIntensity> CpuLimit() const {
    if (cpuPercent) return CpuIntensity{*cpuPercent, 0};
    if (cpu) return IntensityOf(*cpu).cpu;
    return std::nullopt;
  }
  /// What to write for the disks, from ioRates or the io level; none leaves them as they are.
  std::optional<IoIntensity> IoLimit() const {
    if (ioRates) return ioRates;
    if (io) return IntensityOf(*io).io;
    return std::nullopt;
  }
};

/// A limiting method. Limit is written once, here; a method supplies its name, its support test,
/// how it applies the limits and, if it runs the command through something else, the wrapping.
class Limiter {
 public:
  virtual ~Limiter() = default;

  virtual LimitMethod Name() const = 0;
  /// True when the host offers the method.
  virtual bool Supported() const = 0;

  /// Builds the user's command from args (the name looked up on PATH), applies the limits of the
  /// two levels and returns the command to execute. When the limits cannot be applied the error
  /// comes back with the user's own command, which must still run; an empty args gives an empty
  /// command and "no command to run".
  LimitResult Limit(Level cpu, Level io, const std::vector<std::string>& args) const;

  /// set: writes the limits of the changed levels where the method's runs of its key are, while
  /// they run, with the values and per-disk rules of Limit. On failure what was written is put
  /// back. By default a method has nothing to change.
  virtual Status Change(const LevelChange& change) const;
  /// pause (true) and resume (false): freezes or thaws every process of the key's runs, and
  /// returns once they are. By default a method has nothing to freeze.
  virtual Status Freeze(bool frozen) const;
  /// run --yield, before Limit: what Yield will need, made now, in the group this process is in
  /// (the key's loop, waiting for Yield's go-ahead; it gives up when the object goes without
  /// one). By default nothing.
  virtual std::optional<DetachedStart> PrepareYield() const;
  /// run --yield, once Limit has put the levels' limits in place: has the key's limits follow
  /// the host's pressure from now on, the levels as their ceiling. origin: the group this
  /// process was in before Limit (needed when PrepareYield made nothing); early: what
  /// PrepareYield made. By default a method cannot, and says why.
  virtual Status Yield(Level cpu, Level io, const std::string& origin,
                       std::optional<DetachedStart> early) const;

 private:
  /// Puts the limits in place before the command runs.
  virtual Status applyLimits(const CpuIntensity& cpu, const IoIntensity& io) const = 0;
  /// After applyLimits failed: which of the limits are not in force, read from where they
  /// should be. By default none is said to be missing, so nothing stands in for them.
  virtual Unapplied unapplied(const CpuIntensity& cpu) const;
  /// The command to execute once the limits are in place; by default the user's own, looked up.
  virtual Command wrap(Command command, const std::vector<std::string>& args) const;
};

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_LIMITER_H_
