// Tests of the level type and the intensity table read through IntensityOf.
#include "run-kadence/level.h"

#include <gtest/gtest.h>

namespace kadence {
namespace {

TEST(LevelTest, OnlyOneToSeven) {
  for (const uint64_t n : {uint64_t{0}, uint64_t{8}, uint64_t{256}, uint64_t{257}, UINT64_MAX}) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(Level::From(n));
  }
  for (uint64_t n = 1; n <= 7; ++n) {
    ASSERT_TRUE(Level::From(n));
    EXPECT_EQ(Level::From(n)->value(), n);
  }
  EXPECT_EQ(Level().value(), 1u);
}

// Every column of every level, as each method reads it.
TEST(IntensityOfTest, Table) {
  struct Row {
    int64_t percent;
    int nice;
    int64_t bytes, ops;
    int priorityData;
  };
  constexpr Row kRows[] = {
      {20, 10, 1048576, 1024, 7},     {34, 5, 2097152, 2048, 5},    {48, 1, 5242880, 3072, 4},
      {62, -5, 7340032, 4096, 3},     {76, -10, 10485760, 5120, 2}, {90, -15, 12582912, 6144, 1},
      {100, -16, 314572800, 7168, 0},
  };
  for (unsigned n = 1; n <= 7; ++n) {
    SCOPED_TRACE(n);
    const Intensity& got = IntensityOf(*Level::From(n));
    const Row& want = kRows[n - 1];
    EXPECT_EQ(got.cpu.percent, want.percent);
    EXPECT_EQ(got.cpu.nice, want.nice);
    EXPECT_EQ(got.io.bytesPerSecond, want.bytes);
    EXPECT_EQ(got.io.opsPerSecond, want.ops);
    EXPECT_EQ(got.io.priorityData, want.priorityData);
  }
}

}  // namespace
}  // namespace kadence
