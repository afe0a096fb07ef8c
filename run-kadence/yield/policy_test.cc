// Tests of the yielding decision: the drop, the climb, the marks and a changed ceiling.
#include "run-kadence/yield/policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace kadence {
namespace {

Level level(unsigned n) { return *Level::From(n); }

const OthersSample kQuiet{};
const OthersSample kCpuStall{500, 0, 0, 0};
const OthersSample kIoStall{0, 300, 0, 0};
const OthersSample kCpuFull{0, 0, 2000, 0};  // two busy loops that no longer stall
const OthersSample kDiskInUse{0, 0, 0, 300};

TEST(YieldPolicyTest, DropsAtOnceAndClimbsOneStepPerQuietInterval) {
  YieldPolicy p(level(7), level(7), 2);
  EXPECT_EQ(p.Current(), (YieldStep{100, level(7)}));
  EXPECT_FALSE(p.Yielding());
  EXPECT_EQ(p.GiveWay(true, true), (YieldStep{1, level(1)}));
  EXPECT_TRUE(p.Yielding());
  // Still busy: the foreground keeps the key down though it stalls no more.
  EXPECT_EQ(p.Interval(kCpuFull), (YieldStep{1, level(3)}));
  EXPECT_EQ(p.Interval(kDiskInUse), (YieldStep{34, level(1)}));
  // Quiet: three steps each, the last at the ceiling.
  const std::vector<YieldStep> climb = {{67, level(3)}, {100, level(5)}, {100, level(7)}};
  for (const YieldStep& want : climb) EXPECT_EQ(p.Interval(kQuiet), want);
  EXPECT_FALSE(p.Yielding());
}

TEST(YieldPolicyTest, MarksDecideWhichResourceIsBusy) {
  const struct {
    OthersSample sample;
    YieldStep want;
  } cases[] = {
      {kCpuStall, {1, level(6)}},
      {kIoStall, {100, level(1)}},
      {kDiskInUse, {100, level(1)}},
      {kCpuFull, {1, level(6)}},
      // One busy loop on two CPUs leaves room for a ceiling of one CPU only just: the margin
      // counts it as busy; a quarter CPU does not.
      {{0, 0, 1000, 0}, {1, level(6)}},
      {{0, 0, 250, 0}, {100, level(6)}},
      // Noise below every mark.
      {{20, 20, 40, 10}, {100, level(6)}},
  };
  for (const auto& c : cases) {
    YieldPolicy p(level(7), level(6), 2);
    EXPECT_EQ(p.Interval(c.sample), c.want)
        << c.sample.cpuStallMs << " " << c.sample.ioStallMs << " " << c.sample.cpuUseMs << " "
        << c.sample.ioOps;
  }
  // On one CPU any use beyond the smallest mark leaves no room for a ceiling of one CPU.
  YieldPolicy one(level(7), level(7), 1);
  EXPECT_EQ(one.CpuUseMarkMs(), YieldPolicy::kCpuUseMarkMinMs);
}

TEST(YieldPolicyTest, LowCeilingsAndNewCeilings) {
  // A ceiling at the floor's level never moves the disk; the CPU still drops to 1 %.
  YieldPolicy p(level(1), level(1), 4);
  EXPECT_EQ(p.GiveWay(true, true), (YieldStep{1, level(1)}));
  EXPECT_EQ(p.Interval(kQuiet), (YieldStep{8, level(1)}));
  // A later run's ceiling: the resources keep their step and climb towards it.
  EXPECT_EQ(p.SetCeiling(level(7), level(4)), (YieldStep{34, level(2)}));
  EXPECT_EQ(p.Interval(kQuiet), (YieldStep{67, level(3)}));
  EXPECT_EQ(p.Interval(kQuiet), (YieldStep{100, level(4)}));
  EXPECT_EQ(p.Interval(kQuiet), p.Ceiling());
}

}  // namespace
}  // namespace kadence
