// Tests of the yielding decision: the drop, the climb, the marks and a changed ceiling.
#include "run-kadence/yield/policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace kadence {
namespace {

Level level(unsigned n) { return *Level::From(n); }

// A step with the CPU share and the rates of an I/O level, or of the floor (0).
YieldStep at(int64_t cpu, unsigned io) {
  if (io == 0) return {cpu, 65536, 64};  // a sixteenth of level 1's
  const IoIntensity& r = IntensityOf(level(io)).io;
  return {cpu, r.bytesPerSecond, r.opsPerSecond};
}

const OthersSample kQuiet{};
const OthersSample kCpuStall{500, 0, 0, 0};
const OthersSample kIoStall{0, 300, 0, 0};
const OthersSample kCpuFull{0, 0, 2000, 0};  // two busy loops that no longer stall
const OthersSample kDiskInUse{0, 0, 0, 300};

TEST(YieldPolicyTest, DropsAtOnceAndClimbsOneStepPerQuietInterval) {
  YieldPolicy p(level(7), level(7), 2);
  EXPECT_EQ(p.Current(), at(100, 7));
  EXPECT_FALSE(p.Yielding());
  EXPECT_EQ(p.GiveWay(true, true), at(1, 0));
  EXPECT_TRUE(p.Yielding());
  // Still busy: the foreground keeps the key down though it stalls no more.
  EXPECT_EQ(p.Interval(kCpuFull), at(1, 3));
  EXPECT_EQ(p.Interval(kDiskInUse), at(34, 0));
  // Quiet: three steps each, the last at the ceiling.
  const std::vector<YieldStep> climb = {at(67, 3), at(100, 5), at(100, 7)};
  for (const YieldStep& want : climb) EXPECT_EQ(p.Interval(kQuiet), want);
  EXPECT_FALSE(p.Yielding());
}

TEST(YieldPolicyTest, MarksDecideWhichResourceIsBusy) {
  const struct {
    OthersSample sample;
    YieldStep want;
  } cases[] = {
      {kCpuStall, at(1, 6)},
      {kIoStall, at(100, 0)},
      {kDiskInUse, at(100, 0)},
      {kCpuFull, at(1, 6)},
      // One busy loop on two CPUs leaves room for a ceiling of one CPU only just: the margin
      // counts it as busy; a quarter CPU does not.
      {{0, 0, 1000, 0}, at(1, 6)},
      {{0, 0, 250, 0}, at(100, 6)},
      // Noise below every mark; a process started on a quiet host stalls the others briefly.
      {{20, 20, 40, 10}, at(100, 6)},
      {{100, 0, 0, 0}, at(100, 6)},
  };
  for (const auto& c : cases) {
    YieldPolicy p(level(7), level(6), 2);
    EXPECT_EQ(p.Interval(c.sample), c.want) << c.sample.cpuStallMs << " " << c.sample.ioStallMs
                                            << " " << c.sample.cpuUseMs << " " << c.sample.ioOps;
  }
  // On one CPU any use beyond the smallest mark leaves no room for a ceiling of one CPU.
  YieldPolicy one(level(7), level(7), 1);
  EXPECT_EQ(one.CpuUseMarkMs(), YieldPolicy::kCpuUseMarkMinMs);
}

// What the loop's own changes may have caused: held, neither dropped for nor climbed on.
TEST(YieldPolicyTest, OwnChangesHoldTheStep) {
  YieldPolicy p(level(7), level(7), 2);
  // 300 ms of changes in the interval (two CPUs: up to 600 ms of use, 300 ms of stall).
  EXPECT_EQ(p.Interval({200, 0, 1200, 0}, 300), at(100, 7));  // busy only with them: held
  EXPECT_EQ(p.Interval({600, 0, 0, 0}, 300), at(1, 7));       // busy beyond them: down
  EXPECT_EQ(p.Interval({0, 0, 1200, 0}, 300), at(1, 7));      // held at the floor
  EXPECT_EQ(p.Interval({0, 0, 100, 0}, 300), at(34, 7));      // quiet with them: up
}

TEST(YieldPolicyTest, LowCeilingsAndNewCeilings) {
  // A ceiling of level 1: both still drop to the floor, below any level.
  YieldPolicy p(level(1), level(1), 4);
  EXPECT_EQ(p.GiveWay(true, true), at(1, 0));
  EXPECT_EQ(p.Interval(kQuiet), at(8, 1));
  // A later run's ceiling: the resources keep their step and climb towards it.
  EXPECT_EQ(p.SetCeiling(level(7), level(4)), at(34, 2));
  EXPECT_EQ(p.Interval(kQuiet), at(67, 3));
  EXPECT_EQ(p.Interval(kQuiet), at(100, 4));
  EXPECT_EQ(p.Interval(kQuiet), p.Ceiling());
}

}  // namespace
}  // namespace kadence
