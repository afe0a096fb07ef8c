// The real binary while things around it fail: a system-log daemon that goes away, a read-only
// cgroup hierarchy, a listing tool or control tool that misbehaves, commands that cannot be
// executed; and what the command inherits on every one of these paths.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/file_text.h"
#include "tests/system/harness.h"

namespace kadence::systest {
namespace {

// FAULTS, the stand-ins of fixtures/faults, for the scripts.
const std::string kVars = "FAULTS='" KADENCE_SYSTEM_DIR "/fixtures/faults'\n";
// The cgroup method with the memory hierarchy left out, no system-log socket (the log goes to
// standard error) unless a test starts a listener on /var/run/...
const std::string kCgroupsHost = "hide_memory_cgroup\nno_syslog\n" + kVars;
// The nice method.
const std::string kNiceHost = "hide_cgroups\nno_syslog\n" + kVars;

// A faked kernel-container host (fixtures/krt) in `work`: the stand-in tools, unless `tools` says
// otherwise ("noctl": no control tool; "none": neither), and the probe's directory on PATH.
std::string krtHost(const std::string& work, const std::string& tools = "") {
  return KrtHost(work) +
         (tools == "none" ? std::string() : "krt_tools " + tools + " || exit 91\n") +
         "krt_release ID=tarnwoodos && no_syslog && hide_cgroups && krt_proc list || exit 92\n" +
         kVars;
}

// The lines of `out` that start with `prefix`, without it, each ended by a line feed.
std::string linesOf(const std::string& out, const std::string& prefix) {
  std::string picked;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) picked += line.substr(prefix.size()) + "\n";
  return picked;
}

// The bytes/s of an I/O level, as text.
std::string bps(unsigned level) { return std::to_string(LevelRow(level).io.bytesPerSecond); }

// Cgroup method tests: each key comes from the lease, whose groups go in TearDown.
class CgroupFaultTest : public CgroupLeaseTest {
 protected:
  std::string file(const char* hierarchy, const std::string& key, const std::string& name) {
    return FileText(kCgroupRoot + hierarchy + CgroupLease::GroupOf(key) + "/" + name);
  }
};

// The daemon goes away after the tool has connected, while the tool has sent nothing yet, and
// comes back while lsblk runs. Of the three messages of this run ("cgroup not found, creating
// new"; the failed listing; the failed execve) the first is lost and the other two reach the
// new daemon through one new connection; nothing goes to standard error.
// The scenario fixes the two moments without sleeping.
TEST_F(CgroupFaultTest, SyslogDaemonGoesAwayAndComesBack) {
  if (!HasPython()) GTEST_SKIP() << "needs python3 for the system-log daemon";
  const struct {
    const char* mode;
    const char* stop;  // "" or "--stale": the dead daemon's socket file stays behind
  } cases[] = {{"dgram", ""}, {"dgram", "--stale"}, {"stream", ""}, {"stream", "--stale"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.stop);
    const std::string key = lease_->NewKey();
    Outcome o = InNamespace(kCgroupsHost +
                            Scenario("syslog_daemon_restart", key + " " + c.mode + " " + c.stop));
    EXPECT_EQ(Value(o.out, "status"), "1") << o.out << o.err;
    EXPECT_EQ(Values(o.out, "out"), Lines{});
    EXPECT_EQ(Values(o.out, "err"), Lines{}) << "nothing may reach standard error";
    // The first message was due: the group was new.
    EXPECT_TRUE(IsDir(kCgroupRoot + "cpu" + CgroupLease::GroupOf(key)));

    const std::string head = "<5>TIME kadence[" + Value(o.out, "kpid") + "]: ";
    const std::string b = head +
                          "failed to apply limits: could not get block devices: "
                          "exit status 3\\n";
    const std::string c3 = head + "no such file or directory\\n";
    Lines d2 = Values(o.out, "d2");
    for (std::string& line : d2)
      line = std::regex_replace(line, std::regex(R"(<5>[A-Z][a-z]{2} [ 123]\d \d\d:\d\d:\d\d )"),
                                "<5>TIME ");
    if (std::string(c.mode) == "dgram") {
      EXPECT_EQ(Values(o.out, "d1"), Lines{});
      EXPECT_EQ(d2,
                (Lines{"record dgram /var/run/syslog " + b, "record dgram /var/run/syslog " + c3}));
    } else {
      // One connection each: the tool's first, which carried nothing, and one reconnection.
      EXPECT_EQ(Values(o.out, "d1"),
                (Lines{"connect /var/run/syslog", "record stream /var/run/syslog "}));
      EXPECT_EQ(d2, (Lines{"connect /var/run/syslog", "record stream /var/run/syslog " + b + c3}));
    }
  }
}

// Read-only binds of hierarchies: the group is completed where the kernel allows it, the
// process joins it there and its limits are written there; what failed is logged with where,
// and the command runs.
TEST_F(CgroupFaultTest, ReadOnlyHierarchyFailsTheLimitsNotTheCommand) {
  const std::set<std::string> disks = HostDisks();
  ASSERT_FALSE(disks.empty());
  const auto throttled = [&](const std::string& key) {
    std::set<std::string> rates, got;
    for (const std::string& d : disks) rates.insert(d + " " + bps(2));
    std::istringstream lines(file("blkio", key, "blkio.throttle.read_bps_device"));
    for (std::string line; std::getline(lines, line);) got.insert(line);
    return got == rates;
  };

  // cpu read-only, new group: made everywhere else, joined there, the throttles written.
  const std::string fresh = lease_->NewKey();
  const std::string freshGroup = CgroupLease::GroupOf(fresh);
  Outcome o = InNamespace(kCgroupsHost +
                          "mount -o remount,bind,ro /sys/fs/cgroup/cpu || exit 90\n"
                          "\"$KADENCE\" run --intensity-cpu 3 --intensity-io 2 --key " +
                          fresh + " \"$PROBE\" 7");
  EXPECT_EQ(o.status, 7) << o.err;
  Lines log = LogLines(o.err);
  ASSERT_EQ(log.size(), 2u) << o.err;
  EXPECT_EQ(log[0], "cgroup not found, creating new");
  EXPECT_TRUE(std::regex_match(
      log[1], std::regex("failed to apply limits: could not create cgroup: mkdir "
                         "/sys/fs/cgroup/cpu/Velmora\\.slice[^:]*: read-only file system")))
      << log[1];
  EXPECT_EQ(Value(o.out, "fds"), "0,1,2");
  EXPECT_NE(CgroupOf(o.out, "cpu"), freshGroup) << o.out;
  EXPECT_EQ(CgroupOf(o.out, "name=systemd"), freshGroup) << o.out;
  EXPECT_EQ(CgroupOf(o.out, "blkio"), freshGroup) << o.out;
  EXPECT_TRUE(throttled(fresh));

  // cpu and blkio read-only, new group: both failures, each with its place, in one line.
  const std::string both = lease_->NewKey();
  o = InNamespace(kCgroupsHost +
                  "mount -o remount,bind,ro /sys/fs/cgroup/cpu || exit 90\n"
                  "mount -o remount,bind,ro /sys/fs/cgroup/blkio || exit 90\n"
                  "\"$KADENCE\" run --intensity-cpu 3 --intensity-io 2 --key " +
                  both + " \"$PROBE\" 7");
  EXPECT_EQ(o.status, 7) << o.err;
  log = LogLines(o.err);
  ASSERT_EQ(log.size(), 2u) << o.err;
  EXPECT_TRUE(std::regex_match(
      log[1], std::regex("failed to apply limits: could not create cgroup: mkdir "
                         "/sys/fs/cgroup/cpu/Velmora\\.slice[^:]*: read-only file system; mkdir "
                         "/sys/fs/cgroup/blkio/Velmora\\.slice[^:]*: read-only file system")))
      << log[1];
  EXPECT_EQ(CgroupOf(o.out, "name=systemd"), CgroupLease::GroupOf(both)) << o.out;

  // blkio read-only, group made by a first run: joined everywhere but blkio, the CPU limit
  // written.
  const std::string made = lease_->NewKey();
  const std::string madeGroup = CgroupLease::GroupOf(made);
  const std::string run = "\"$KADENCE\" run --intensity-cpu 3 --intensity-io 2 --key " + made;
  o = InNamespace(kCgroupsHost + run + " true || exit 89\n" + "echo -1 >/sys/fs/cgroup/cpu" +
                  madeGroup + "/cpu.cfs_quota_us\n" +
                  "mount -o remount,bind,ro /sys/fs/cgroup/blkio || exit 90\n" + run +
                  " \"$PROBE\" 6");
  EXPECT_EQ(o.status, 6) << o.err;
  EXPECT_EQ(LogLines(o.err),
            (Lines{"cgroup not found, creating new",
                   "failed to apply limits: could not add self to the cgroup: open "
                   "/sys/fs/cgroup/blkio" +
                       madeGroup + "/cgroup.procs: read-only file system"}));
  EXPECT_EQ(Value(o.out, "fds"), "0,1,2");
  EXPECT_EQ(CgroupOf(o.out, "cpu"), madeGroup) << o.out;
  EXPECT_NE(CgroupOf(o.out, "blkio"), madeGroup) << o.out;
  EXPECT_EQ(file("cpu", made, "cpu.cfs_quota_us"), CpuQuota(3) + "\n");
}

// lsblk writes more than a pipe holds on both of its streams, with or without a line too long
// to read, or is killed: the listing is read to its end, the failure is logged with its cause,
// and the command runs in the group.
TEST_F(CgroupFaultTest, ListingToolFloodsOrDies) {
  const std::set<std::string> disks = HostDisks();
  ASSERT_FALSE(disks.empty());
  // 20,000 lines on each stream, some 550 KB in all; every one of them is dropped. (One after
  // the other: written at once, two lines could merge into one that reads as a device.)
  const std::string flood =
      "yes \"loop0 7:0 loop\" | head -n 20000; yes \"lsblk: noise\" | head -n 20000 >&2; ";
  const struct {
    const char* name;
    std::string fault;
    const char* failure;  // "" when the limits are set
  } cases[] = {
      {"flood", flood, ""},
      {"flood and a long line", flood + "head -c 70000 /dev/zero | tr \"\\0\" x; echo; " + flood,
       "line too long (over 65535 bytes)"},
      {"killed", flood + "kill -9 $$", "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = lease_->NewKey();
    Outcome o = InNamespace(kCgroupsHost +
                            "LSBLK_LISTING=$(lsblk -n -o NAME,MAJ:MIN,TYPE,MOUNTPOINT) "
                            "LSBLK_FAULT='" +
                            c.fault +
                            "' PATH=\"$FAULTS/bin:$PATH\" "
                            "\"$KADENCE\" run --intensity-cpu 3 --intensity-io 2 --key " +
                            key + " \"$PROBE\" 5");
    EXPECT_EQ(o.status, 5) << o.err;
    Lines want = {"cgroup not found, creating new"};
    if (*c.failure != '\0')
      want.push_back(std::string("failed to apply limits: could not get block devices: ") +
                     c.failure);
    EXPECT_EQ(LogLines(o.err), want);
    EXPECT_EQ(Value(o.out, "fds"), "0,1,2");
    EXPECT_EQ(CgroupOf(o.out, "cpu"), CgroupLease::GroupOf(key));
    EXPECT_EQ(CgroupOf(o.out, "blkio"), CgroupLease::GroupOf(key));
    if (*c.failure == '\0') {
      EXPECT_EQ(file("cpu", key, "cpu.cfs_quota_us"), CpuQuota(3) + "\n");
      std::set<std::string> rates, got;
      for (const std::string& d : disks) rates.insert(d + " " + bps(2));
      std::istringstream lines(file("blkio", key, "blkio.throttle.read_bps_device"));
      for (std::string line; std::getline(lines, line);) got.insert(line);
      EXPECT_EQ(got, rates);
    } else {
      EXPECT_EQ(file("cpu", key, "cpu.cfs_quota_us"), "-1\n") << "no limit after a failure";
    }
  }
}

// A caller that ignores SIGCHLD (a setting that survives exec): lsblk is still waited for, the
// limits are written, and the command inherits the ignored SIGCHLD.
TEST_F(CgroupFaultTest, CallerIgnoresChildSignal) {
  const std::string key = lease_->NewKey();
  Outcome o = InNamespace(kCgroupsHost +
                          "( trap '' CHLD; exec \"$KADENCE\" run --intensity-cpu 1 "
                          "--intensity-io 1 --key " +
                          key + " \"$PROBE\" 3 )");
  EXPECT_EQ(o.status, 3) << o.err;
  EXPECT_EQ(LogLines(o.err), Lines{"cgroup not found, creating new"});
  EXPECT_EQ(CgroupOf(o.out, "cpu"), CgroupLease::GroupOf(key));
  EXPECT_EQ(file("cpu", key, "cpu.cfs_quota_us"), CpuQuota(1) + "\n");
  EXPECT_EQ(std::stoull(Value(o.out, "sigign"), nullptr, 16) & (1ull << (SIGCHLD - 1)),
            1ull << (SIGCHLD - 1))
      << o.out;
}

// Host tools that never end or print without end: lsblk that hangs, that closes its streams
// and hangs, that leaves a child holding its pipe, that floods; a control tool that hangs. Each
// is given up (killed) after 30 seconds or 16 MiB, the failure is logged in the usual form, and
// the command runs. The runs go side by side, so the test takes the limit once.
TEST_F(CgroupFaultTest, HostToolThatNeverEnds) {
  const struct {
    const char* name;
    const char* fault;
    const char* failure;
  } cases[] = {
      {"hangs", "exec sleep 1000", "timed out (over 30 seconds)"},
      {"closes-and-hangs", "exec sleep 1000 >/dev/null 2>&1", "timed out (over 30 seconds)"},
      {"child-holds-pipe", "sleep 1000 & echo $! >\"$BG\"", "timed out (over 30 seconds)"},
      {"floods", "exec yes \"loop0 7:0 loop\"", "output too long (over 16777216 bytes)"},
  };
  std::string runs;
  std::vector<std::string> keys;
  for (const auto& c : cases) {
    keys.push_back(lease_->NewKey());
    runs += std::string(" ") + c.name + " '" + c.fault + "' " + keys.back();
  }
  const std::string script = kCgroupsHost + Scenario("host_tools_never_end", runs);

  // The control tool's case, in its own namespace at the same time.
  const ScopedTempDir krtWork("kadence-faults");
  const std::string& work = krtWork.path();
  ASSERT_FALSE(work.empty());
  auto krt = std::async(std::launch::async, [&] {
    return InNamespace(krtHost(work, "noctl") +
                       "printf '#!/bin/sh\\nexec sleep 1000\\n' >\"$KRT_WORK/hang\"\n"
                       "krt_install \"$KRT_WORK/hang\" /usr/sbin/krtctl || exit 93\n"
                       "\"$KADENCE\" run --intensity-cpu 1 --intensity-io 7 --key krt-test "
                       "kadence_probe 4\necho status=$?\nkrt_records");
  });
  Outcome o = InNamespace(script);
  Outcome k = krt.get();

  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string probe = linesOf(o.out, std::string(c.name) + "-");
    EXPECT_EQ(Value(probe, "status"), "5") << o.out << o.err;
    EXPECT_EQ(
        LogLines(linesOf(o.out, std::string("err-") + c.name + ":")),
        (Lines{"cgroup not found, creating new",
               std::string("failed to apply limits: could not get block devices: ") + c.failure}));
    EXPECT_EQ(Value(probe, "fds"), "0,1,2");
    EXPECT_EQ(CgroupOf(probe, "cpu"), CgroupLease::GroupOf(keys[i]));
    EXPECT_EQ(file("cpu", keys[i], "cpu.cfs_quota_us"), "-1\n") << "no limit after a failure";
  }

  EXPECT_EQ(Value(k.out, "status"), "4") << k.out << k.err;
  EXPECT_EQ(
      LogLines(k.err),
      Lines{"failed to apply limits: could not limit with krt: timed out (over 30 seconds): "});
  EXPECT_EQ(Values(k.out, "wrapper"), Lines{}) << "the command runs as it is";
  EXPECT_EQ(Value(k.out, "fds"), "0,1,2");
}

// Keys whose group path the kernel would refuse somewhere: refused before anything is created,
// logged, and the command runs; the longest path the kernel accepts works in full. The limit is
// PATH_MAX for every path the tool opens (the last throttle file's is the longest), so it
// depends on the longest hierarchy directory on this host; the cgroup filesystem takes elements
// longer than NAME_MAX.
TEST_F(CgroupFaultTest, KeyLongerThanTheKernelAccepts) {
  std::string longestDir;  // the first of the longest, in the tool's order
  for (const std::string& h : kCgroupHierarchies) {
    const std::string dir = kCgroupRoot + h;
    if (IsDir(dir) && dir.size() > longestDir.size()) longestDir = dir;
  }
  const size_t most =
      4095 - longestDir.size() - 1 - std::string("blkio.throttle.write_iops_device").size();
  // A key of `key` with elements added until its group path is `size` bytes long.
  const auto grown = [](const std::string& key, size_t size) {
    std::string k = key;
    for (size_t path = CgroupLease::GroupOf(key).size(); path < size;) {
      const size_t element = std::min<size_t>(200, size - path - 1 - 6);
      k += "-" + std::string(element, 'e');
      path += 1 + element + 6;
    }
    return k;
  };
  const struct {
    const char* name;
    std::string suffix;  // added to the lease's key, "" for grown to `size`
    size_t size;
    std::string limit;  // "" when the path is accepted
    std::string ulimits;
  } cases[] = {
      {"element past NAME_MAX", "-" + std::string(300, 'e'), 0, "", ""},
      {"longest path", "", most, "", ""},
      {"path one byte longer", "", most + 1,
       "group path too long for " + longestDir + " (over " + std::to_string(most) + " bytes)", ""},
      {"30,000 elements in 128 MiB and a small stack",
       [] {
         std::string k;
         for (int i = 0; i < 30000; ++i) k += "-a";
         return k;
       }(),
       0, "group path too long for", AddressSpaceLimit(131072) + "ulimit -s 256; "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = lease_->NewKey();
    const std::string key = c.size > 0 ? grown(base, c.size) : base + c.suffix;
    // The group path of the key, as the tool expands it.
    std::string group = CgroupLease::GroupOf(base);
    for (size_t at = key.find('-', base.size()); at != std::string::npos;) {
      const size_t next = key.find('-', at + 1);
      group +=
          "/" + key.substr(at + 1, next == std::string::npos ? next : next - at - 1) + ".slice";
      at = next;
    }
    if (c.size > 0) {
      ASSERT_EQ(group.size(), c.size);
    }
    Outcome o = InNamespace(kCgroupsHost + "(" + c.ulimits +
                            "exec \"$KADENCE\" run --intensity-cpu 3 --intensity-io 2 --key " +
                            key + " \"$PROBE\" 5)");
    EXPECT_EQ(o.status, 5) << o.err.substr(0, 2000);
    const Lines log = LogLines(o.err);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], "cgroup not found, creating new");
    if (c.limit.empty()) {
      EXPECT_EQ(log.size(), 1u) << log.back();
      EXPECT_EQ(CgroupOf(o.out, "cpu"), group);
      EXPECT_EQ(CgroupOf(o.out, "blkio"), group);
      EXPECT_EQ(FileText(kCgroupRoot + "cpu" + group + "/cpu.cfs_quota_us"), CpuQuota(3) + "\n");
      EXPECT_NE(FileText(kCgroupRoot + "blkio" + group + "/blkio.throttle.write_iops_device"), "");
      // Deepest first; the lease removes the key's own level.
      for (const std::string& h : kCgroupHierarchies)
        for (std::string d = kCgroupRoot + h + group;
             d.size() > (kCgroupRoot + h + CgroupLease::GroupOf(base)).size();
             d.resize(d.rfind('/')))
          ::rmdir(d.c_str());
    } else {
      ASSERT_EQ(log.size(), 2u);
      EXPECT_EQ(
          log[1].rfind("failed to apply limits: could not create cgroup: cgroups: " + c.limit, 0),
          0u)
          << log[1];
      EXPECT_EQ(Value(o.out, "fds"), "0,1,2");
      for (const std::string& h : kCgroupHierarchies)
        EXPECT_FALSE(IsDir(kCgroupRoot + h + CgroupLease::GroupOf(base))) << h << ": left behind";
    }
  }
}

// The same cases as for the nice method (exec_test.cc), here after the process has joined its
// group and run lsblk.
TEST_F(CgroupFaultTest, CommandThatCannotBeExecutedInTheGroup) {
  const struct {
    const char* what;  // a case of scenarios/cannot_execute.sh
    const char* text;
  } cases[] = {
      {"missing", "no such file or directory"},     {"bare-name", "no such file or directory"},
      {"directory", "permission denied"},           {"no-execute-bit", "permission denied"},
      {"no-interpreter-line", "exec format error"},
  };
  const std::string key = lease_->NewKey();
  const std::string run = "\"$KADENCE\" run --intensity-cpu 3 --intensity-io 2 --key " + key;
  Outcome first = InNamespace(kCgroupsHost + run + " true");
  ASSERT_EQ(first.status, 0) << first.err;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = InNamespace(kCgroupsHost + Scenario("cannot_execute", c.what + (" " + run)));
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(LogLines(o.err), Lines{c.text});
  }
  Outcome o = InNamespace(kCgroupsHost + Scenario("too_long_for_the_command", run));
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(LogLines(o.err), Lines{"argument list too long"});
  EXPECT_EQ(file("cpu", key, "cpu.cfs_quota_us"), CpuQuota(3) + "\n");
}

// Tests on a faked kernel-container host, in a work directory removed after the test.
using KrtFaultTest = WorkDirTest;

// The control tool exits, but a child it left behind holds its standard error a second longer
// and writes to it at the end: the tool reads to the end, so the late line is part of the
// failure text, and the command starts only after it.
TEST_F(KrtFaultTest, ControlToolLeavesStandardErrorOpen) {
  const struct {
    const char* name;
    const char* fail;  // krt_fail arguments, or ""
    Lines log;
    Lines wrapper;
  } cases[] = {
      {"succeeds", "", {}, {"/bin/krt_suwrapper", "-n", "255", "sh", "-c"}},
      {"fails",
       "3 $'early line\\n'",
       {"failed to apply limits: could not limit with krt: exit status 3: early line",
        "no header: late line"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = InNamespace(
        krtHost(work_, "noctl") + "krt_install \"$FAULTS/krtctl\" /usr/sbin/krtctl || exit 93\n" +
        (*c.fail != '\0' ? "krt_fail " + std::string(c.fail) + "\n" : "") +
        "\"$KADENCE\" run --intensity-cpu 1 --intensity-io 7 --key krt-test sh -c "
        "'if [ -e \"$KRT_RECORD_DIR/late\" ]; then echo late=before-command; fi; "
        "exec kadence_probe 4' \necho status=$?\nkrt_records");
    EXPECT_EQ(Value(o.out, "status"), "4") << o.err;
    EXPECT_EQ(Value(o.out, "late"), "before-command") << o.out;
    EXPECT_EQ(Value(o.out, "fds"), "0,1,2");
    Lines wrapper = Values(o.out, "wrapper");
    if (wrapper.size() > 5) wrapper.resize(5);
    EXPECT_EQ(wrapper, c.wrapper);
    EXPECT_EQ(LogLines(o.err), c.log);
    EXPECT_EQ(Value(o.out, "ctl"), "/usr/sbin/krtctl");
  }
}

// The control tool fails with 300 KB on standard error: more than a datagram may carry. Over a
// datagram socket the record goes out cut to what fits, marked as cut; a stream takes it whole.
TEST_F(KrtFaultTest, DiagnosticLargerThanADatagram) {
  if (!HasPython()) GTEST_SKIP() << "needs python3 for the system-log listener";
  const std::string prefix = "failed to apply limits: could not limit with krt: exit status 3: ";
  for (const char* mode : {"dgram", "stream"}) {
    SCOPED_TRACE(mode);
    Outcome o = InNamespace(krtHost(work_) +
                            "krt_fail 3 \"$(head -c 300000 /dev/zero | tr '\\0' x)\"\n"
                            "syslog_listener " +
                            mode +
                            ":/var/run/syslog -- \"$KADENCE\" run --intensity-cpu 1 "
                            "--intensity-io 7 --key krt-test kadence_probe 4");
    EXPECT_EQ(o.status, 4) << o.err;
    EXPECT_EQ(o.err, "");
    const std::string r = linesOf(o.out, "record " + std::string(mode) + " /var/run/syslog <5>");
    ASSERT_EQ(std::count(r.begin(), r.end(), '\n'), 1) << o.out.substr(0, 1000);
    const size_t start = r.find(prefix);
    ASSERT_NE(start, std::string::npos) << r.substr(0, 200);
    const size_t xs = r.find_first_not_of('x', start + prefix.size()) - start - prefix.size();
    const std::string tail = r.substr(start + prefix.size() + xs);
    if (std::string(mode) == "stream") {
      EXPECT_EQ(xs, 300000u);
      EXPECT_EQ(tail, "\\n\n");
    } else {
      EXPECT_LT(r.size(), 300000u);
      EXPECT_EQ(tail, "... [" + std::to_string(300000 - xs) + " bytes cut]\\n\n");
    }
  }
}

// On this path the tool executes the wrapper, or the plain command when the limits failed.
TEST_F(KrtFaultTest, CommandThatCannotBeExecuted) {
  const struct {
    const char* what;
    std::string setup;
    const char* command;
    Lines log;
  } cases[] = {
      {"no wrapper",
       "krt_install \"$KRT_FIXTURES/krtctl\" /usr/sbin/krtctl",
       "kadence_probe",
       {"no such file or directory"}},
      {"wrapper without interpreter line",
       "printf 'echo ran\\n' >\"$KRT_WORK/wrapper\" && krt_install \"$KRT_FIXTURES/krtctl\" "
       "/usr/sbin/krtctl && krt_install \"$KRT_WORK/wrapper\" /bin/krt_suwrapper",
       "kadence_probe",
       {"exec format error"}},
      {"limits failed, plain command without execute bit",
       "krt_tools && krt_fail 2 && printf 'echo ran\\n' >\"$KRT_WORK/noexec\"",
       "\"$KRT_WORK/noexec\"",
       {"failed to apply limits: could not limit with krt: exit status 2: ", "permission denied"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = InNamespace(krtHost(work_, "none") + c.setup + " || exit 93\n" +
                            "\"$KADENCE\" run --intensity-cpu 1 --intensity-io 7 --key krt-test " +
                            c.command + " 3");
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(LogLines(o.err), c.log);
  }
}

// A caller that ignores SIGCHLD: the control tool is still waited for, and the command runs in
// the container through the wrapper. (The stand-in wrapper is a shell, which resets SIGCHLD;
// the cgroup case shows what the command inherits.)
TEST_F(KrtFaultTest, CallerIgnoresChildSignal) {
  Outcome o = InNamespace(krtHost(work_) +
                          "( trap '' CHLD; exec \"$KADENCE\" run --intensity-cpu 1 --intensity-io "
                          "7 --key krt-test kadence_probe 4 )\necho status=$?\nkrt_records");
  EXPECT_EQ(Value(o.out, "status"), "4") << o.err;
  EXPECT_EQ(LogLines(o.err), Lines{});
  Lines wrapper = Values(o.out, "wrapper");
  if (wrapper.size() > 3) wrapper.resize(3);
  EXPECT_EQ(wrapper, (Lines{"/bin/krt_suwrapper", "-n", "255"}));
}

// Standard error is a pipe whose reader has gone, and there is no system log: the logger's
// write fails, and that must not end the tool by SIGPIPE before the command runs, nor change
// its exit status.
using StandardErrorFaultTest = RootTest;

TEST_F(StandardErrorFaultTest, PipeWithoutReader) {
  Outcome o = InNamespace(kNiceHost + Scenario("stderr_without_reader"));
  // The unprivileged run's CPU level fails and is logged; the command runs all the same.
  EXPECT_EQ(Values(o.out, "status"), (Lines{"7", "1"})) << o.err;
  EXPECT_FALSE(Value(o.out, "pid").empty()) << o.out;
  EXPECT_EQ(Value(o.out, "fds"), "0,1,2");
  EXPECT_EQ(Value(o.out, "sigblk"), Value(o.out, "direct-sigblk")) << "SIGPIPE left blocked";
}

// What the command finds at 0, 1 and 2 in every method, whatever ran before it (lsblk, the
// control tool, a connected system log): only the tool's own standard streams, also when they
// are FIFOs, a file or closed. The probe reports into a file ($PROBE_REPORT), so that it can
// report with its standard output closed.
class DescriptorTest : public WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!HasPython()) GTEST_SKIP() << "needs python3 for the system-log listener";
  }
};

TEST_F(DescriptorTest, CommandGetsOnlyTheToolsStandardStreams) {
  const bool cgroups = IsDir(kCgroupRoot + "blkio") && IsDir(kCgroupRoot + "cpu");
  CgroupLease lease;
  ASSERT_TRUE(lease.held());
  const std::string key = lease.NewKey();
  const struct {
    const char* method;
    std::string host;
    const char* command;  // the probe by path or by name
  } methods[] = {
      {"nice", kNiceHost, "\"$PROBE\""},
      {"cgroups", kCgroupsHost, "\"$PROBE\""},
      {"cgroups, lsblk failed",
       kCgroupsHost + "export PATH=\"$FAULTS/bin:$PATH\" LSBLK_STATUS=3 LSBLK_STDERR=x\n",
       "\"$PROBE\""},
      {"krt", krtHost(work_), "kadence_probe"},
      {"krt, control tool failed", krtHost(work_) + "krt_fail 3 $'busy\\n'\n", "kadence_probe"},
  };
  // Each run: its name, its exit status and the probe's report, every line prefixed with the
  // name. The last two runs have a system-log listener: the tool is connected to it.
  for (const auto& m : methods) {
    SCOPED_TRACE(m.method);
    if (!cgroups && std::string(m.method).rfind("cgroups", 0) == 0) continue;
    Outcome o =
        InNamespace(m.host + Scenario("standard_streams", key + " " + std::string(m.command)));
    ASSERT_FALSE(Value(o.out, "dir").empty()) << o.out << o.err;
    const std::string dir = Value(o.out, "dir");
    const struct {
      const char* run;
      const char* fds;
      std::string fd0, fd1, fd2;
    } want[] = {
        {"plain", "0,1,2", "/dev/null", "pipe:", "pipe:"},
        {"stdin-closed", "1,2", "closed", "pipe:", "pipe:"},
        {"stdout-closed", "0,2", "/dev/null", "closed", "pipe:"},
        {"all-closed", "", "closed", "closed", "closed"},
        {"fifos-and-file", "0,1,2", dir + "/in", dir + "/file", dir + "/err"},
        {"dgram-log", "0,1,2", "/dev/null", "/dev/null", "pipe:"},
        {"stream-log", "0,1,2", "/dev/null", "/dev/null", "pipe:"},
    };
    for (const auto& w : want) {
      SCOPED_TRACE(w.run);
      const std::string p = std::string(w.run) + "-";
      EXPECT_EQ(Value(o.out, w.run), "status 7") << o.err;
      EXPECT_EQ(Value(o.out, p + "fds"), w.fds);
      const std::string got[] = {Value(o.out, p + "fd0"), Value(o.out, p + "fd1"),
                                 Value(o.out, p + "fd2")};
      const std::string* wanted[] = {&w.fd0, &w.fd1, &w.fd2};
      for (int i = 0; i < 3; ++i) {
        if (*wanted[i] == "pipe:") {
          EXPECT_EQ(got[i].rfind("pipe:[", 0), 0u) << i << ": " << got[i];
        } else {
          EXPECT_EQ(got[i], *wanted[i]) << i;
        }
      }
    }
  }
  EXPECT_EQ(lease.Release(), Lines{});
}

}  // namespace
}  // namespace kadence::systest
