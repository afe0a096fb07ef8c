// The real binary on the nice method: what the executed command inherits.
#include <gtest/gtest.h>

#include "tests/system/harness.h"

namespace kadence::systest {
namespace {

TEST(NiceRunTest, ShowPrintsNiceWithoutCgroups) {
  if (!IsRoot()) GTEST_SKIP() << "needs root for mount namespaces";
  Outcome o = InNamespace("hide_cgroups; \"$KADENCE\" show");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "nice\n");
}

}  // namespace
}  // namespace kadence::systest
