// The yielding decision: drop at once, climb slowly.
#include "run-kadence/yield/policy.h"

#include <algorithm>

namespace kadence {
namespace {

// The value step of kSteps between floor and ceiling, rounded up so that every step moves.
int64_t stepValue(int64_t floor, int64_t ceiling, unsigned step) {
  // With a ceiling at or below the floor there is nothing to climb, so each step gives the
  // ceiling.
  if (ceiling <= floor) return ceiling;
  const int64_t steps = YieldPolicy::kSteps;
  // From 1 to 100 the steps give 34, 67 and 100: step 1 is 1 + (99 + 2) / 3.
  return floor + ((ceiling - floor) * step + steps - 1) / steps;
}

}  // namespace

YieldPolicy::YieldPolicy(Level cpuCeiling, Level ioCeiling, long onlineCpus)
    : cpuCeiling_(cpuCeiling), ioCeiling_(ioCeiling), onlineCpus_(std::max(onlineCpus, 1L)) {}

YieldStep YieldPolicy::Current() const {
  const int64_t cpu = stepValue(kCpuFloorPercent, IntensityOf(cpuCeiling_).cpu.percent, cpuStep_);
  // Step 0 lies below level 1, so its rates are divided out; steps 1 to 3 are real levels, 3, 5
  // and 7 for a ceiling of 7.
  if (ioStep_ == 0) {
    const IoIntensity& one = IntensityOf(Level()).io;
    return {cpu, one.bytesPerSecond / kIoFloorDivisor, one.opsPerSecond / kIoFloorDivisor};
  }
  const int64_t io = stepValue(Level().value(), ioCeiling_.value(), ioStep_);
  const IoIntensity& at = IntensityOf(*Level::From(static_cast<uint64_t>(io))).io;
  return {cpu, at.bytesPerSecond, at.opsPerSecond};
}

YieldStep YieldPolicy::Ceiling() const {
  const IoIntensity& io = IntensityOf(ioCeiling_).io;
  return {IntensityOf(cpuCeiling_).cpu.percent, io.bytesPerSecond, io.opsPerSecond};
}

double YieldPolicy::CpuUseMarkMs() const {
  // One CPU is 1000 ms per second and one percent is 10 ms. Two CPUs with a ceiling of 100 % leave
  // 2000 - 1000 - 100 = 900.
  const double room = static_cast<double>(onlineCpus_) * 1000 -
                      static_cast<double>(IntensityOf(cpuCeiling_).cpu.percent) * 10 - kCpuMarginMs;
  return std::max(room, kCpuUseMarkMinMs);
}

YieldStep YieldPolicy::GiveWay(bool cpu, bool io) {
  if (cpu) cpuStep_ = 0;
  if (io) ioStep_ = 0;
  return Current();
}

// The raw sample decides whether to climb, the sample less the loop's own work whether to drop.
// With changeMs 300 on two CPUs, 1200 ms of use is over 900 raw but 600 net, so the step holds.
YieldStep YieldPolicy::Interval(const OthersSample& s, double changeMs) {
  const auto less = [](double v, double by) { return v > by ? v - by : 0.0; };
  const double ownUse = changeMs * static_cast<double>(onlineCpus_);
  const bool cpuBusy = s.cpuStallMs > kCpuStallMarkMs || s.cpuUseMs > CpuUseMarkMs();
  const bool ioBusy = s.ioStallMs > kIoStallMarkMs || s.ioOps > kIoOpsMark;
  const bool cpuOthers =
      less(s.cpuStallMs, changeMs) > kCpuStallMarkMs || less(s.cpuUseMs, ownUse) > CpuUseMarkMs();
  const bool ioOthers = less(s.ioStallMs, changeMs) > kIoStallMarkMs || s.ioOps > kIoOpsMark;
  GiveWay(cpuOthers, ioOthers);
  // A quiet interval is a step up, one per interval.
  if (!cpuBusy && cpuStep_ < kSteps) ++cpuStep_;
  if (!ioBusy && ioStep_ < kSteps) ++ioStep_;
  return Current();
}

// The steps stay as they are; only the values they stand for change.
YieldStep YieldPolicy::SetCeiling(Level cpu, Level io) {
  cpuCeiling_ = cpu;
  ioCeiling_ = io;
  return Current();
}

}  // namespace kadence
