// Intensity levels: the validated level type and the one table every method reads its values
// from.
#ifndef KADENCE_RUN_KADENCE_LEVEL_H_
#define KADENCE_RUN_KADENCE_LEVEL_H_

#include <cstdint>
#include <optional>

namespace kadence {

/// An intensity level, 1 (least) to 7 (most); no other value can be held.
class Level {
 public:
  static constexpr unsigned kMax = 7;

  /// The lowest level.
  constexpr Level() = default;
  /// The level n, or none when n lies outside 1..7.
  static constexpr std::optional<Level> From(uint64_t n) {
    if (n < 1 || n > kMax) return std::nullopt;
    return Level(static_cast<uint8_t>(n));
  }

  constexpr unsigned value() const { return value_; }
  bool operator==(const Level&) const = default;

 private:
  explicit constexpr Level(uint8_t n) : value_(n) {}
  uint8_t value_ = 1;
};

/// What a CPU level means to each method.
struct CpuIntensity {
  int64_t percent;  // of one CPU
  int nice;         // nice value

  /// The CPU time allowed in each period of periodUsec microseconds.
  constexpr int64_t quotaUsec(int64_t periodUsec) const { return percent * periodUsec / 100; }
};

/// What an I/O level means to each method.
struct IoIntensity {
  int64_t bytesPerSecond;
  int64_t opsPerSecond;
  int priorityData;  // best-effort class data: 0 highest, 7 lowest
};

/// One row of the table.
struct Intensity {
  CpuIntensity cpu;
  IoIntensity io;
};

/// The table's row for the level: read `.cpu` for a CPU level and `.io` for an I/O level.
const Intensity& IntensityOf(Level level);

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_LEVEL_H_
