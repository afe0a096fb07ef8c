#include "run-kadence/nice.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "run-kadence/ionice/macros.h"

namespace kadence {
namespace {

TEST(NiceTest, UndefinedLevelsChangeNothing) {
  const Nice nice;
  errno = 0;
  const int before = ::getpriority(PRIO_PROCESS, 0);

  LimitResult r = nice.Limit(0, 9, {"/bin/true", "a"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text(),
            "could not set CPU intensity: CPU intensity level 0 is not defined for nice");
  EXPECT_EQ(r.cmd, (Command{"/bin/true", {"/bin/true", "a"}, false}));
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), before);

  ASSERT_TRUE(nice.setIntensityIO(9));
  EXPECT_EQ(nice.setIntensityIO(8)->text(), "IO intensity level 8 is not defined for nice");
}

TEST(NiceTest, EmptyCommandIsAnErrorNotACrash) {
  LimitResult r = Nice().Limit(1, 1, {});
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.cmd, Command{});
}

TEST(IoniceTest, ValueToPrio) {
  EXPECT_EQ(ionice::ValueToPrio(2, 0), 16384u);
  EXPECT_EQ(ionice::ValueToPrio(2, 7), 16391u);
  EXPECT_EQ(ionice::ValueToPrio(3, 0), 24576u);
}

}  // namespace
}  // namespace kadence
