// Tests of a yielding key's marks on its group's directory: the ceiling, the loop's state and
// the lock. They need the extended attributes only root may set.
#include "run-kadence/yield/marks.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"

namespace kadence {
namespace {

class MarksTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    if (WriteCeiling(dir_.path(), {*Level::From(7), *Level::From(3)}))
      GTEST_SKIP() << "no trusted extended attributes here (they need root)";
  }
  const ScopedTempDir dir_{"marks"};
};

TEST_F(MarksTest, CeilingAndLoopState) {
  Result<std::optional<Ceiling>> c = ReadCeiling(dir_.path());
  ASSERT_TRUE(c && *c);
  EXPECT_EQ(**c, (Ceiling{*Level::From(7), *Level::From(3)}));

  // Marked but no loop holds the lock: a loop that was killed.
  ASSERT_FALSE(WriteLoopMark(dir_.path(), 4242, true));
  std::optional<YieldState> s = ReadYieldState(dir_.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->cpuCeiling, 7u);
  EXPECT_EQ(s->ioCeiling, 3u);
  EXPECT_EQ(s->loopPid, std::nullopt);

  Result<std::optional<UniqueFd>> lock = LockGroup(dir_.path());
  ASSERT_TRUE(lock && *lock);
  EXPECT_TRUE(LoopRunning(dir_.path()));
  s = ReadYieldState(dir_.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->loopPid, 4242);
  EXPECT_TRUE(s->yielding);
  // A second loop finds the key followed.
  Result<std::optional<UniqueFd>> second = LockGroup(dir_.path());
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);

  ClearLoopMark(dir_.path());
  EXPECT_EQ(ReadYieldState(dir_.path())->loopPid, std::nullopt);
  lock->reset();
  EXPECT_FALSE(LoopRunning(dir_.path()));
}

TEST_F(MarksTest, BadOrMissingCeiling) {
  for (const char* bad : {"8 1", "7", "1 2 3", "x 1"}) {
    ASSERT_EQ(::setxattr(dir_.path().c_str(), kCeilingMark, bad, strlen(bad), 0), 0);
    Result<std::optional<Ceiling>> c = ReadCeiling(dir_.path());
    ASSERT_FALSE(c) << bad;
    EXPECT_EQ(c.error().text(), "the ceiling mark of " + dir_.path() + " holds no two levels");
    EXPECT_EQ(ReadYieldState(dir_.path()), std::nullopt);
  }
  ASSERT_EQ(::removexattr(dir_.path().c_str(), kCeilingMark), 0);
  Result<std::optional<Ceiling>> none = ReadCeiling(dir_.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace kadence
