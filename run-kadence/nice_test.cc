#include "run-kadence/nice.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "run-kadence/ionice/macros.h"

namespace kadence {
namespace {

TEST(NiceTest, EmptyCommandIsAnErrorNotACrash) {
  LimitResult r = Nice().Limit(Level(), Level(), {});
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
