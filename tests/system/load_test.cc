// Many runs of the real binary at once on the cgroup method: every command runs in its group
// under its limits. The wall time is printed, never asserted; bench/run measures the tool's cost
// and peak memory.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/file_text.h"
#include "tests/system/harness.h"

namespace kadence::systest {
namespace {

constexpr int kRuns = 200;
// The memory hierarchy left out; no system-log socket, so the log is each run's standard error.
const std::string kPrelude = "hide_memory_cgroup\nno_syslog\n";

// Failures that a crowded host may cause and the tool reports: they are allowed, the command
// still has to run.
bool hostLimit(const std::string& line) {
  for (const char* text : {"resource temporarily unavailable", "cannot allocate memory",
                           "too many open files", "no space left on device"})
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// The memory group's path of this test's processes.
std::string ownMemoryGroup() {
  const std::string line = OwnMemoryLine();
  return line.substr(line.rfind(':') + 1);
}

class LoadTest : public CgroupLeaseTest {
 protected:
  // Starts runs 1 to kRuns at once, run i with the tool's arguments `argsOfI` (a shell text
  // that may use $i and what `setup` defines) and the probe exiting with i % 100; prints the
  // wall time of the batch and leaves each run's output, standard error and status in files.
  // Returns the directory, which the caller removes.
  std::string runAll(const std::string& argsOfI, const std::string& setup = "") {
    Outcome o = InNamespace(kPrelude + setup + "\n" +
                            Scenario("parallel_runs", std::to_string(kRuns) + " '" + argsOfI +
                                                          " \"$PROBE\" $((i % 100))'"));
    EXPECT_EQ(o.status, 0) << o.err;
    std::cout << "[ measure  ] " << kRuns << " runs at once: " << Value(o.out, "ms")
              << " ms wall time\n";
    RecordProperty("wall_ms", Value(o.out, "ms"));
    return Value(o.out, "dir");
  }

  // Run i ran the probe in `group` with its exit status, logging nothing but the group's
  // creation or a host limit. Returns false when a host limit was hit.
  bool checkRun(const std::string& dir, int i, const std::string& group) {
    SCOPED_TRACE("run " + std::to_string(i));
    const std::string prefix = dir + "/" + std::to_string(i);
    bool limited = false;
    for (const std::string& line : SplitLines(FileText(prefix + ".err"))) {
      if (line.find("cgroup not found, creating new") != std::string::npos) continue;
      limited = limited || hostLimit(line);
      EXPECT_TRUE(hostLimit(line)) << line;
    }
    if (limited) std::cout << "[ measure  ] run " << i << " hit a host limit\n";
    EXPECT_EQ(FileText(prefix + ".rc"), std::to_string(i % 100) + "\n");
    const std::string out = FileText(prefix + ".out");
    EXPECT_EQ(Value(out, "fds"), "0,1,2");
    if (!limited) {
      for (const char* controller : {"name=systemd", "cpuset", "cpu", "cpuacct", "blkio"}) {
        EXPECT_EQ(CgroupOf(out, controller), group) << controller;
      }
    }
    EXPECT_EQ(CgroupOf(out, "memory"), ownMemory_);
    return !limited;
  }

  // The group's CPU quota and read throttles are those of the levels.
  void checkLimits(const std::string& group, unsigned cpu, unsigned io) {
    SCOPED_TRACE(group);
    EXPECT_EQ(FileText(kCgroupRoot + "cpu" + group + "/cpu.cfs_quota_us"), CpuQuota(cpu) + "\n");
    std::set<std::string> want, got;
    for (const std::string& d : disks_)
      want.insert(d + " " + std::to_string(LevelRow(io).io.bytesPerSecond));
    for (const std::string& line :
         SplitLines(FileText(kCgroupRoot + "blkio" + group + "/blkio.throttle.read_bps_device")))
      got.insert(line);
    EXPECT_EQ(got, want);
  }

  const std::string ownMemory_ = ownMemoryGroup();
  const std::set<std::string> disks_ = HostDisks();
};

TEST_F(LoadTest, ManyRunsWithOneKey) {
  const std::string key = lease_->NewKey();
  const std::string group = CgroupLease::GroupOf(key);
  const std::string dir = runAll("--intensity-cpu 3 --intensity-io 2 --key " + key);
  ASSERT_FALSE(dir.empty());
  bool unlimited = true;
  for (int i = 1; i <= kRuns; ++i) unlimited = checkRun(dir, i, group) && unlimited;
  if (unlimited) checkLimits(group, 3, 2);
  std::filesystem::remove_all(dir);
}

TEST_F(LoadTest, ManyRunsWithDistinctKeys) {
  // Run i uses key i, CPU level i % 7 + 1 and I/O level (i + 3) % 7 + 1.
  std::string keys;
  std::vector<std::string> groups = {""};  // groups[i] for run i
  for (int i = 1; i <= kRuns; ++i) {
    const std::string key = lease_->NewKey();
    keys += " " + key;
    groups.push_back(CgroupLease::GroupOf(key));
  }
  const std::string dir =
      runAll("--intensity-cpu $((i % 7 + 1)) --intensity-io $(((i + 3) % 7 + 1)) --key ${keys[i]}",
             "keys=(-" + keys + ")");
  ASSERT_FALSE(dir.empty());
  for (int i = 1; i <= kRuns; ++i) {
    const std::string& group = groups[static_cast<size_t>(i)];
    if (checkRun(dir, i, group))
      checkLimits(group, static_cast<unsigned>(i % 7 + 1), static_cast<unsigned>((i + 3) % 7 + 1));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kadence::systest
