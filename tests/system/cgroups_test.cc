// The real binary on the cgroup method: real v1 hierarchies, with the memory one hidden.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/file_text.h"
#include "tests/system/harness.h"

namespace kadence::systest {
namespace {

// Every script: the memory hierarchy hidden, no system-log socket (the log goes to standard
// error), and the stand-in lsblk found first on PATH when LSBLK_* is set.
const std::string kPrelude =
    "hide_memory_cgroup\nno_syslog\nSTANDIN=" KADENCE_SYSTEM_DIR "/fixtures/lsblk\n";

// "MAJ:MIN rate" lines of a blkio throttle file, by device.
std::map<std::string, std::string> throttles(const std::string& content) {
  std::map<std::string, std::string> m;
  for (const std::string& line : SplitLines(content)) {
    if (line.empty()) continue;
    std::istringstream in(line);
    std::string dev, rate;
    in >> dev >> rate;
    m[dev] = rate;
  }
  return m;
}

// The bytes/s and operations/s of an I/O level, as text.
std::string bps(unsigned level) { return std::to_string(LevelRow(level).io.bytesPerSecond); }
std::string iops(unsigned level) { return std::to_string(LevelRow(level).io.opsPerSecond); }

class CgroupsRunTest : public CgroupLeaseTest {
 protected:
  void SetUp() override {
    CgroupLeaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    key_ = lease_->NewKey();
    group_ = CgroupLease::GroupOf(key_);
  }

  std::string run(const std::string& levels, const std::string& env = "",
                  const std::string& command = "\"$PROBE\"") const {
    return env + " \"$KADENCE\" run " + levels + " --key " + key_ + " " + command;
  }
  std::string file(const char* hierarchy, const std::string& name) const {
    return FileText(kCgroupRoot + hierarchy + group_ + "/" + name);
  }
  // Every cgroup= line of the probe's output names the group, except memory's, which stays.
  void expectInGroup(const std::string& probeOutput) const {
    const std::vector<std::string> lines = Values(probeOutput, "cgroup");
    ASSERT_FALSE(lines.empty()) << probeOutput;
    for (const std::string& line : lines) {
      const size_t c1 = line.find(':'), c2 = line.find(':', c1 + 1);
      const std::string controllers = line.substr(c1 + 1, c2 - c1 - 1);
      const std::string path = line.substr(c2 + 1);
      if (controllers == "memory") {
        EXPECT_EQ(line, OwnMemoryLine());
        continue;
      }
      bool known = false;
      for (const std::string& h : kCgroupHierarchies) {
        const std::string name = h == "systemd" ? "name=systemd" : h;
        std::istringstream in(controllers);
        for (std::string c; std::getline(in, c, ',');) known = known || c == name;
      }
      if (known) {
        EXPECT_EQ(path, group_) << line;
      }
    }
  }
  void expectThrottles(const std::set<std::string>& disks, const std::string& bps,
                       const std::string& iops) const {
    std::map<std::string, std::string> wantBps, wantIops;
    for (const std::string& d : disks) {
      wantBps[d] = bps;
      wantIops[d] = iops;
    }
    EXPECT_EQ(throttles(file("blkio", "blkio.throttle.read_bps_device")), wantBps);
    EXPECT_EQ(throttles(file("blkio", "blkio.throttle.write_bps_device")), wantBps);
    EXPECT_EQ(throttles(file("blkio", "blkio.throttle.read_iops_device")), wantIops);
    EXPECT_EQ(throttles(file("blkio", "blkio.throttle.write_iops_device")), wantIops);
  }

  std::string key_;
  std::string group_;
};

TEST_F(CgroupsRunTest, ShowPrintsCgroups) {
  Outcome o = InNamespace(kPrelude + "\"$KADENCE\" show");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "cgroups\n");
}

TEST_F(CgroupsRunTest, RunJoinsTheGroupAndWritesLimits) {
  // The host's own lsblk lists the disks here.
  Outcome o = InNamespace(kPrelude + run("--intensity-cpu 3 --intensity-io 2") + "\n" +
                          Scenario("group_dirs", group_));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("cgroup not found, creating new"), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("failed"), std::string::npos) << o.err;
  EXPECT_NE(Value(o.out, "pid"), "");
  expectInGroup(o.out);

  EXPECT_EQ(Values(o.out, "missing"), std::vector<std::string>{});
  const std::vector<std::string> has = Values(o.out, "has");
  EXPECT_NE(std::find(has.begin(), has.end(), "cpu"), has.end());
  EXPECT_NE(std::find(has.begin(), has.end(), "blkio"), has.end());
  EXPECT_FALSE(IsDir(kCgroupRoot + "memory" + group_));

  // Every new cpuset level got the root's CPUs and memory nodes.
  for (const char* f : {"cpuset.cpus", "cpuset.mems"}) {
    const std::string want = FileText(kCgroupRoot + "cpuset/" + f);
    std::string level;
    for (const std::string& part : {std::string("/Velmora.slice"), std::string("/Scan.slice"),
                                    std::string("/on.slice"), std::string("/demand.slice")}) {
      level += part;
      EXPECT_EQ(FileText(kCgroupRoot + "cpuset" + level + "/" + f), want) << level << f;
    }
    EXPECT_EQ(file("cpuset", f), want) << f;
  }

  EXPECT_EQ(file("cpu", "cpu.cfs_period_us"), "100000\n");
  EXPECT_EQ(file("cpu", "cpu.cfs_quota_us"), CpuQuota(3) + "\n");
  const std::set<std::string> disks = HostDisks();
  ASSERT_FALSE(disks.empty());
  expectThrottles(disks, bps(2), iops(2));

  // The second run finds the group, logs nothing and rewrites the limits with its levels.
  o = InNamespace(kPrelude + run("--intensity-cpu 1 --intensity-io 7"));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  expectInGroup(o.out);
  EXPECT_EQ(file("cpu", "cpu.cfs_quota_us"), CpuQuota(1) + "\n");
  expectThrottles(disks, bps(7), iops(7));
}

// cgroup v1 keeps no pressure per group: --yield keeps the levels' limits, says why once, and
// the command runs as without it.
TEST_F(CgroupsRunTest, YieldKeepsTheLevelsLimits) {
  Outcome o = InNamespace(kPrelude + run("--yield --intensity-cpu 3 --intensity-io 2"));
  ASSERT_EQ(o.status, 0) << o.err;
  const Lines want = {"cgroup not found, creating new",
                      "could not yield: the cgroups method has no pressure stall information per "
                      "group to follow; the levels' limits stay fixed"};
  EXPECT_EQ(LogLines(o.err), want);
  expectInGroup(o.out);
  EXPECT_EQ(file("cpu", "cpu.cfs_quota_us"), CpuQuota(3) + "\n");
}

TEST_F(CgroupsRunTest, StandInListingReachesTheKernel) {
  // The host's real disks, printed on standard error only; standard output holds lines that
  // must be dropped, each naming a device that would show up (7:0) or be refused (the others).
  std::string disksOnStderr;
  const std::set<std::string> disks = HostDisks();
  ASSERT_FALSE(disks.empty());
  int n = 0;
  for (const std::string& d : disks)
    disksOnStderr += "disk" + std::to_string(n++) + " " + d + " disk\n";
  const std::string env = "PATH=\"$STANDIN:$PATH\" LSBLK_STDERR='" + disksOnStderr +
                          "' LSBLK_LISTING='loop0 7:0 loop\n"
                          "\xE2\x94\x94\xE2\x94\x80"
                          "vdz1 250:97 part\n"
                          "`-vdz2 250:98 disk\n"
                          "sr0 11:0 rom\n"
                          "zram9 250:99 disk [SWAP]\n'";
  Outcome o = InNamespace(kPrelude + run("--intensity-cpu 2 --intensity-io 1", env));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err.find("failed"), std::string::npos) << o.err;
  expectInGroup(o.out);
  EXPECT_EQ(file("cpu", "cpu.cfs_quota_us"), CpuQuota(2) + "\n");
  expectThrottles(disks, bps(1), iops(1));
}

TEST_F(CgroupsRunTest, ListingFailureKeepsTheCommandInTheGroup) {
  Outcome o =
      InNamespace(kPrelude + "d=$(mktemp -d)\n" +
                  run("--intensity-cpu 3 --intensity-io 2",
                      "PATH=\"$STANDIN:$PATH\" LSBLK_STATUS=3 LSBLK_LISTING='sda 8:0 disk\n' "
                      "LSBLK_CGROUP_FILE=\"$d/cgroup\"",
                      "\"$PROBE\" 5") +
                  "\nrc=$?; sed 's/^/lsblk-cgroup=/' \"$d/cgroup\"; rm -r \"$d\"; exit $rc\n");
  EXPECT_EQ(o.status, 5) << o.err;
  EXPECT_NE(o.err.find("failed to apply limits: could not get block devices: exit status 3"),
            std::string::npos)
      << o.err;
  expectInGroup(o.out);
  // The listing ran after the process had joined the group: it started inside it.
  const std::vector<std::string> lsblkGroups = Values(o.out, "lsblk-cgroup");
  ASSERT_FALSE(lsblkGroups.empty()) << o.out;
  for (const std::string& line : lsblkGroups) {
    if (line.find(":cpu:") != std::string::npos || line.find(":blkio:") != std::string::npos) {
      EXPECT_NE(line.find(group_), std::string::npos) << line;
    }
  }
  // No limit of this run was written: the new group keeps the kernel's defaults.
  EXPECT_EQ(file("cpu", "cpu.cfs_quota_us"), "-1\n");
  expectThrottles({}, "", "");
}

TEST_F(CgroupsRunTest, RefusedDeviceNamesOperationPathAndCause) {
  Outcome o =
      InNamespace(kPrelude + run("--intensity-cpu 3 --intensity-io 2",
                                 "PATH=\"$STANDIN:$PATH\" LSBLK_LISTING='fake 250:99 disk\n'"));
  EXPECT_EQ(o.status, 0) << o.err;
  const std::string want = "failed to apply limits: could not update limits for cgroup: write " +
                           kCgroupRoot + "blkio" + group_ +
                           "/blkio.throttle.read_bps_device: no such device";
  EXPECT_NE(o.err.find(want), std::string::npos) << o.err;
  expectInGroup(o.out);
  // cpu comes before blkio: the CPU limit is in place although a throttle failed.
  EXPECT_EQ(file("cpu", "cpu.cfs_quota_us"), CpuQuota(3) + "\n");
}

TEST_F(CgroupsRunTest, ParallelRunsWithOneKeyAllJoin) {
  // Fifty runs at once, CPU levels 1 to 7: all succeed, all join, the files hold valid values.
  const std::string argsOfI =
      "--intensity-cpu $((i % 7 + 1)) --intensity-io 2 --key " + key_ + " \"$PROBE\"";
  Outcome o = InNamespace(kPrelude + Scenario("parallel_runs", "50 '" + argsOfI + "'"));
  // Each run's status, its cgroup= lines and its log lines, one after the other.
  const std::string dir = Value(o.out, "dir");
  ASSERT_FALSE(dir.empty()) << o.out << o.err;
  for (int i = 1; i <= 50; ++i) {
    const std::string files = dir + "/" + std::to_string(i);
    o.out += "rc=" + SplitLines(FileText(files + ".rc")).at(0) + "\n";
    for (const std::string& line : Values(FileText(files + ".out"), "cgroup"))
      o.out += "cgroup=" + line + "\n";
    for (const std::string& line : SplitLines(FileText(files + ".err")))
      o.out += "err=" + line + "\n";
  }
  std::filesystem::remove_all(dir);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(Values(o.out, "rc"), std::vector<std::string>(50, "0"));
  for (const std::string& err : Values(o.out, "err"))
    EXPECT_NE(err.find("cgroup not found, creating new"), std::string::npos) << err;
  expectInGroup(o.out);
  size_t joined = 0;
  for (const std::string& line : Values(o.out, "cgroup"))
    joined += line.find(":cpu:" + group_) != std::string::npos;
  EXPECT_EQ(joined, 50u);

  EXPECT_EQ(file("cpu", "cpu.cfs_period_us"), "100000\n");
  std::set<std::string> quotas;
  for (unsigned level = 1; level <= Level::kMax; ++level) quotas.insert(CpuQuota(level) + "\n");
  EXPECT_EQ(quotas.count(file("cpu", "cpu.cfs_quota_us")), 1u) << file("cpu", "cpu.cfs_quota_us");
  expectThrottles(HostDisks(), bps(2), iops(2));
}

TEST_F(CgroupsRunTest, NoCgroupMountGivesMountpointError) {
  // /sys/fs/cgroup keeps blkio and cpu directories, but no cgroup filesystem is mounted anywhere.
  Outcome o = InNamespace("no_syslog\ncgroup_dirs_without_mounts || exit\n\"$KADENCE\" show\n" +
                          run("--intensity-cpu 3 --intensity-io 2", "", "\"$PROBE\" 4"));
  if (o.out == "mounted\n") GTEST_SKIP() << "a cgroup mount outside /sys/fs/cgroup remains";
  EXPECT_EQ(o.status, 4) << o.err;
  EXPECT_EQ(o.out.substr(0, 8), "cgroups\n");
  EXPECT_NE(Value(o.out, "pid"), "");
  EXPECT_NE(o.err.find("failed to apply limits: could not create cgroup: cgroups: cgroup "
                       "mountpoint does not exist"),
            std::string::npos)
      << o.err;
}

}  // namespace
}  // namespace kadence::systest
