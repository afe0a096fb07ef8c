/*
 * Checks how an I/O class and its data pack into one number: (2 << 13) + 7 is 16391.
 */
#include "run-kadence/nice.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "run-kadence/ionice/macros.h"

namespace kadence {
namespace {

TEST(IoniceTest, ValueToPrio) {
  EXPECT_EQ(ionice::ValueToPrio(2, 0), 16384u);
  EXPECT_EQ(ionice::ValueToPrio(2, 7), 16391u);
  EXPECT_EQ(ionice::ValueToPrio(3, 0), 24576u);
}

}  // namespace
}  // namespace kadence
