// The actions that change a running key, on the real binary and real cgroup v1 hierarchies: set
// moves a running job to new limits, pause and resume freeze and thaw it and the keys below it,
// and every refusal names the key and leaves the group as it was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "tests/support/file_text.h"
#include "tests/system/harness.h"

namespace kadence::systest {
namespace {

const std::string kCgroupRoot = "/sys/fs/cgroup/";
const std::string kPrelude =
    "hide_memory_cgroup\nSTANDIN=" KADENCE_SYSTEM_DIR "/fixtures/lsblk\nexport STANDIN\n";

class ControlTest : public CgroupLeaseTest {
 protected:
  void SetUp() override {
    for (const char* h : {"cpuacct", "freezer"})
      if (!IsDir(kCgroupRoot + h)) GTEST_SKIP() << "needs the cgroup v1 " << h << " hierarchy";
    CgroupLeaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    key_ = lease_->NewKey();
    group_ = CgroupLease::GroupOf(key_);
  }
  Outcome scenario(const std::string& name) const {
    return InNamespace(kPrelude + Scenario("control", name + " " + key_ + " " + group_));
  }
  static double number(const std::string& out, const std::string& name) {
    return std::strtod(Value(out, name).c_str(), nullptr);
  }

  std::string key_;
  std::string group_;
};

TEST_F(ControlTest, SetMovesTheRunningJobToTheNewLevels) {
  const Outcome o = scenario("set");
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(Value(o.out, "set_cpu"), "0") << o.out;
  EXPECT_EQ(Value(o.out, "set_io"), "0") << o.out;
  // Level 1 is 20 % of one CPU, level 5 is 76 %: the job is held below each in turn and gets
  // more after the change (how close it comes depends on what else the host runs; the measured
  // shares are in docs/performance.md). It was never restarted.
  EXPECT_LE(number(o.out, "before"), 21) << o.out;
  EXPECT_LE(number(o.out, "after"), 77) << o.out;
  EXPECT_GT(number(o.out, "after"), number(o.out, "before") + 10) << o.out;
  EXPECT_EQ(Value(o.out, "procs"), Value(o.out, "job") + " ") << o.out;
  EXPECT_EQ(FileText(kCgroupRoot + "cpu" + group_ + "/cpu.cfs_quota_us"), "76000\n");
  // Level 3's rates on every whole disk, as a run at level 3 writes them.
  for (const char* file : {"read_bps_device", "write_bps_device"}) {
    const std::string text = FileText(kCgroupRoot + "blkio" + group_ + "/blkio.throttle." + file);
    for (const std::string& disk : HostDisks())
      EXPECT_NE(text.find(disk + " 5242880"), std::string::npos) << file << ": " << text;
  }
}

TEST_F(ControlTest, SetMovesAReaderToTheNewRate) {
  const Outcome o = scenario("set_io");
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  if (!Value(o.out, "skip").empty()) GTEST_SKIP() << Value(o.out, "skip");
  EXPECT_EQ(Value(o.out, "set_io"), "0") << o.out;
  // Level 1 reads 1 MiB/s, level 2 2 MiB/s, each within 5 %; the reader was never restarted.
  EXPECT_NEAR(number(o.out, "before"), 1048576, 1048576 * 0.05) << o.out;
  EXPECT_NEAR(number(o.out, "after"), 2097152, 2097152 * 0.05) << o.out;
  EXPECT_EQ(Value(o.out, "procs"), Value(o.out, "job") + " ") << o.out;
}

TEST_F(ControlTest, PauseFreezesTheKeyAndItsSubKeysUntilResume) {
  const Outcome o = scenario("pause");
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(Value(o.out, "pause"), "0") << o.err;
  EXPECT_EQ(Value(o.out, "state"), "FROZEN");
  EXPECT_EQ(Value(o.out, "sub_state"), "FROZEN");
  EXPECT_EQ(number(o.out, "paused_usec"), 0) << o.out;
  EXPECT_NE(Value(o.out, "status").find(" paused "), std::string::npos) << o.out;
  EXPECT_EQ(Value(o.out, "resume"), "0") << o.err;
  // Running again: two busy loops at level 7, whatever share a crowded host leaves them.
  EXPECT_GT(number(o.out, "resumed"), 5) << o.out;
}

TEST_F(ControlTest, RefusalsNameTheKeyAndLeaveTheGroupAsItWas) {
  const Outcome o = scenario("faults");
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  const std::string expanded =
      "on.slice/demand.slice/" + key_.substr(key_.rfind('-') + 1) + ".slice";
  EXPECT_NE(o.out.find("set: no group for key " + expanded + "/none.slice\nno_group=1\n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(
      o.out.find("set: key " + expanded + ": changing a running key needs root\nnot_root=1\n"),
      std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("set: key " + expanded + ": write "), std::string::npos) << o.out;
  EXPECT_EQ(Value(o.out, "refused"), "1");
  EXPECT_EQ(Value(o.out, "quota"), "20000");
  EXPECT_NE(o.out.find("pause: key " + expanded +
                       ": its group holds this process, which would freeze with it\nown_group=1\n"),
            std::string::npos)
      << o.out;
  EXPECT_EQ(Value(o.out, "state"), "THAWED");
}

TEST_F(ControlTest, SetWhileJobsEndAndTheGroupGoesFailsCleanly) {
  const Outcome o = scenario("races");
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(Value(o.out, "rounds"), "20") << o.out;
  EXPECT_EQ(o.out.find("bad="), std::string::npos) << o.out;
}

}  // namespace
}  // namespace kadence::systest
