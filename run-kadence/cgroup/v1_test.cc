// Tests of the cgroup version 1 layer on fake hierarchy trees in a temporary directory.
#include "run-kadence/cgroup/v1.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/cgroup_v1_hierarchies.h"
#include "tests/support/temp_dir.h"
#include "utils/fd.h"
#include "utils/lines.h"

namespace kadence {
namespace {

// Whole lists are compared against this one, so its order counts as much as its names: discovery
// has to return the hierarchies in just this sequence.
const std::vector<std::string>& kAllNames = kCgroupV1Hierarchies;

// Starts with a slash and has none at the end, so it can be appended straight to a hierarchy
// directory. It is already in cleaned form, which is why a handle's path can be compared with it
// directly.
constexpr char kGroup[] = "/Velmora.slice/Scan.slice/on.slice/demand.slice";

// The error text, empty for none: readable in a failed expectation.
std::string text(const Status& err) { return err ? err->text() : ""; }

// Keeps the order of the input, so comparing the result checks the sequence as well as the
// membership.
std::vector<std::string> names(const std::vector<Hierarchy>& hs) {
  std::vector<std::string> out;
  out.reserve(hs.size());
  for (const Hierarchy& h : hs) out.push_back(h.name);
  return out;
}

// A mountinfo line with the optional field and the separator, as the kernel writes it.
std::string mountLine(const std::string& mountPoint, const std::string& type) {
  // The type fills both the filesystem type and the source after the separator. Discovery takes
  // the parent of the mount point as the root, so a caller that wants root_ passes a path one
  // level below it, such as root_ + "/systemd".
  return "35 25 0:30 / " + mountPoint + " rw,nosuid,nodev,noexec,relatime shared:12 - " + type +
         " " + type + " rw\n";
}

// Points every host path of the layer into a temporary directory. SetUp writes the three host
// inputs but makes no hierarchy directory: each test creates those it needs, and discovery then
// reports just these.
class CgroupV1Test : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    tmp_ = dir_.path();
    root_ = tmp_ + "/cg";
    host_.mountinfo = tmp_ + "/mountinfo";
    host_.uidMap = tmp_ + "/uid_map";
    host_.hugepages = tmp_ + "/hugepages";
    // The tmpfs and cgroup2 lines stand before the cgroup line, so the search must compare the
    // whole type: a prefix match would stop at "cgroup2" and give tmp_ as the root instead of
    // root_.
    WriteFile(host_.mountinfo,
              "25 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
              "30 25 0:26 / /sys/fs/cgroup ro,nosuid,nodev,noexec shared:9 - tmpfs tmpfs ro\n" +
                  mountLine(tmp_ + "/unified", "cgroup2") +
                  mountLine(root_ + "/systemd", "cgroup"));
    // The mapping of the initial user namespace, under which the devices hierarchy is a candidate.
    WriteFile(host_.uidMap, "         0          0 4294967295\n");
    Mkdirs(host_.hugepages + "/hugepages-2048kB");
    Mkdirs(host_.hugepages + "/hugepages-1048576kB");
  }
  // ASSERT_FALSE needs a function returning void, and its failure leaves this helper only; the
  // calling test goes on. A directory that already exists is no error.
  static void Mkdirs(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    ASSERT_FALSE(ec) << path << ": " << ec.message();
  }
  // Truncates what is there. Tests also use it to make control files before the layer opens them,
  // so that those keep a readable mode instead of the mode 0 the layer would create.
  static void WriteFile(const std::string& path, const std::string& data) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.valid()) << path;
    ASSERT_TRUE(WriteAll(fd.get(), data.data(), data.size())) << path;
  }
  // Files the layer creates have mode 0; the owner may still make them readable.
  static std::string Read(const std::string& path) {
    ::chmod(path.c_str(), 0600);
    // A read failure comes back as text in angle brackets, so an expectation of "" holds only for
    // a file that exists and is empty, and a missing file shows its error in the failed
    // comparison.
    Result<std::string> data = ReadFile(path);
    return data ? *data : "<" + data.error().text() + ">";
  }
  // Follows links, so a group directory reached through the cpu or cpuacct link counts as a
  // directory.
  static bool IsDir(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  // Does not follow the last link: a dangling one still exists here.
  static bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }

  // Every known hierarchy; cpu and cpuacct as links to one combined directory.
  void MakeAllHierarchies() {
    // The two skipped names must stay free, since symlink fails on a path that already exists.
    for (const std::string& name : kAllNames) {
      if (name == "cpu" || name == "cpuacct") continue;
      Mkdirs(root_ + "/" + name);
    }
    Mkdirs(root_ + "/cpu,cpuacct");
    // The target is relative to root_, so the same group below cpu and below cpuacct is one
    // directory, and a file written through one name is seen through the other.
    ASSERT_EQ(::symlink("cpu,cpuacct", (root_ + "/cpu").c_str()), 0);
    ASSERT_EQ(::symlink("cpu,cpuacct", (root_ + "/cpuacct").c_str()), 0);
  }

  std::string GroupDir(const std::string& name) const { return root_ + "/" + name + kGroup; }

  ScopedTempDir dir_{"kadence-cgroup"};
  std::string tmp_;
  std::string root_;
  HostPaths host_;
};

TEST_F(CgroupV1Test, MountinfoFindsFirstCgroupMount) {
  struct Case {
    std::string mountinfo;
    std::string want;  // the systemd directory, or the error text
  };
  const std::string ext4 = "25 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
  const std::string v2 = mountLine("/sys/fs/cgroup/unified", "cgroup2");
  const Case cases[] = {
      {ext4 + v2 + mountLine(root_ + "/systemd", "cgroup") + mountLine("/other/x", "cgroup"),
       root_ + "/systemd"},
      // The search ends at the first cgroup line; what follows is not read.
      {mountLine(root_ + "/blkio", "cgroup") + "junk\n", root_ + "/systemd"},
      // Blanks in the mount point arrive as octal escapes; ten fields without optional ones.
      {"36 25 0:31 / " + tmp_ + "/c\\040g/systemd rw - cgroup cgroup rw\n", tmp_ + "/c g/systemd"},
      {ext4 + "1 2 3\n" + mountLine(root_ + "/systemd", "cgroup"),
       "mountinfo: bad entry \"1 2 3\""},
      {"a\t\"b\"\\ c\n", "mountinfo: bad entry \"a\\t\\\"b\\\"\\\\ c\""},
      {ext4 + "\n", "mountinfo: bad entry \"\""},
      // Split at every blank: two blanks make an empty field, so nine words are ten fields.
      {"1 2 3 4 5 6 7 8  9\n", "cgroups: cgroup mountpoint does not exist"},
      {ext4 + v2, "cgroups: cgroup mountpoint does not exist"},
      {"", "cgroups: cgroup mountpoint does not exist"},
  };
  // Just these two directories exist, so a successful case finds one hierarchy, and its path tells
  // which root was chosen. In the second case the mount point itself, root_/blkio, does not exist:
  // only its parent matters.
  Mkdirs(root_ + "/systemd");
  Mkdirs(tmp_ + "/c g/systemd");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mountinfo);
    WriteFile(host_.mountinfo, c.mountinfo);
    Result<std::vector<Hierarchy>> hs = discoverHierarchies(host_);
    if (!hs) {
      // When a case that should succeed fails instead, this compares the error text with the
      // wanted directory and so prints the reason.
      EXPECT_EQ(hs.error().text(), c.want);
      continue;
    }
    ASSERT_EQ(hs->size(), 1u);
    EXPECT_EQ((*hs)[0], (Hierarchy{"systemd", c.want}));
  }

  // A missing mountinfo fails discovery, unlike a missing uid_map, which counts as no user
  // namespace.
  ASSERT_EQ(::unlink(host_.mountinfo.c_str()), 0);
  Result<std::vector<Hierarchy>> hs = discoverHierarchies(host_);
  ASSERT_FALSE(hs);
  EXPECT_EQ(hs.error().text(), "open " + host_.mountinfo + ": no such file or directory");
}

TEST_F(CgroupV1Test, DiscoveryKeepsFixedOrderAndLinks) {
  MakeAllHierarchies();
  Mkdirs(root_ + "/misc");  // unknown to the layer
  Result<std::vector<Hierarchy>> hs = discoverHierarchies(host_);
  ASSERT_TRUE(hs) << hs.error().text();
  EXPECT_EQ(names(*hs), kAllNames);
  // The directory keeps the link's own name: cpu is reported as root_/cpu, not as the combined
  // directory behind it.
  for (const Hierarchy& h : *hs) EXPECT_EQ(h.dir, root_ + "/" + h.name);

  // Absent hierarchies are dropped silently; a dangling link still counts.
  std::error_code ec;
  std::filesystem::remove_all(root_ + "/memory", ec);
  // Leaves cpu and cpuacct as links to nothing. Both are still expected below, so the presence
  // test must look at the link and not at its target.
  std::filesystem::remove_all(root_ + "/cpu,cpuacct", ec);
  hs = discoverHierarchies(host_);
  ASSERT_TRUE(hs) << hs.error().text();
  EXPECT_EQ(names(*hs), CgroupV1HierarchiesButMemory());
}

TEST_F(CgroupV1Test, DevicesAndHugetlbCandidates) {
  // Two independent conditions: uid_map decides about devices, the huge page directory about
  // hugetlb. The mapping "0 1000 1", for example, is not the initial one, so devices drops out
  // while hugetlb stays.
  struct Case {
    const char* uidMap;  // nullptr: no file
    bool hugepages;
    bool wantDevices;
    bool wantHugetlb;
  };
  const Case cases[] = {
      {"0 0 4294967295\n", true, true, true},
      {"         0          0 4294967295\n         1          1 1\n", true, true, true},
      {nullptr, true, true, true},  // unreadable: no user namespace
      {"", true, true, true},
      {"         0       1000          1\n", true, false, true},
      {"0 0\n", true, false, true},  // the missing third counts as 0
      {"x 0 4294967295\n", true, false, true},
      {"0 0 4294967295\n", false, true, false},
  };
  // All directories exist for every case, so a name missing from the result was never a candidate
  // rather than absent on disk.
  MakeAllHierarchies();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uidMap ? c.uidMap : "(none)");
    ::unlink(host_.uidMap.c_str());
    if (c.uidMap) WriteFile(host_.uidMap, c.uidMap);
    std::error_code ec;
    // Start each case without the directory, or the last one would still see the entry left by the
    // case before.
    std::filesystem::remove_all(host_.hugepages, ec);
    if (c.hugepages) Mkdirs(host_.hugepages + "/hugepages-2048kB");

    Result<std::vector<Hierarchy>> hs = discoverHierarchies(host_);
    ASSERT_TRUE(hs) << hs.error().text();
    const std::vector<std::string> got = names(*hs);
    EXPECT_EQ(std::count(got.begin(), got.end(), "devices") == 1, c.wantDevices);
    EXPECT_EQ(std::count(got.begin(), got.end(), "hugetlb") == 1, c.wantHugetlb);
  }
}

TEST_F(CgroupV1Test, HugePageEntries) {
  struct Case {
    const char* entry;
    bool ok;
  };
  // The unit is optional and its case does not matter, but "iB" needs a prefix letter. The two
  // large numbers fail at different steps: 99999999999999999999 exceeds 64 bits by itself, while
  // 17179869184 is 2^34 and fits, so only multiplying by the unit overflows.
  const Case cases[] = {
      {"hugepages-2048kB", true},
      {"hugepages-1048576kB", true},
      {"hugepages-1GB", true},
      {"hugepages-64KiB", true},
      {"hugepages-2048K", true},
      {"hugepages-512", true},
      {"hugepages-512B", true},
      {"hugepages-16mb", true},
      {"hugepages-", false},
      {"hugepages-kB", false},
      {"hugepages--2kB", false},
      {"hugepages-2048xB", false},
      {"hugepages-2048kBB", false},
      {"hugepages-1iB", false},
      {"hugepages- 2kB", false},
      {"hugepages-99999999999999999999kB", false},  // more than 64 bits
      {"hugepages-17179869184PB", false},           // the size in bytes overflows
      {"pages-2048kB", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    std::error_code ec;
    std::filesystem::remove_all(host_.hugepages, ec);
    // A well-formed entry stands beside the tested one, so a single bad entry is shown to fail the
    // whole discovery.
    Mkdirs(host_.hugepages + "/hugepages-2048kB");
    Mkdirs(host_.hugepages + "/" + c.entry);
    Result<std::vector<Hierarchy>> hs = discoverHierarchies(host_);
    if (c.ok) {
      // No hierarchy directory exists in this test: discovery that finds none succeeds with an
      // empty list.
      EXPECT_TRUE(hs) << hs.error().text();
    } else {
      ASSERT_FALSE(hs);
      EXPECT_EQ(hs.error().text(), std::string("hugepages: bad entry \"") + c.entry + "\"");
    }
  }

  // Any listing failure other than a missing directory fails discovery.
  std::error_code ec;
  std::filesystem::remove_all(host_.hugepages, ec);
  // A plain file in place of the directory gives "not a directory", which must be reported; a
  // missing directory merely drops hugetlb.
  WriteFile(host_.hugepages, "");
  Result<std::vector<Hierarchy>> hs = discoverHierarchies(host_);
  ASSERT_FALSE(hs);
  EXPECT_EQ(hs.error().text(), "open " + host_.hugepages + ": not a directory");
}

TEST_F(CgroupV1Test, OpenGroupReturnsActiveHierarchiesOnly) {
  MakeAllHierarchies();
  // The hierarchies are there but the group is in none of them: that is an error, not a handle
  // with an empty list.
  Result<GroupHandle> g = openGroup(kGroup, host_);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().text(), "cgroups: cgroup deleted");

  Mkdirs(GroupDir("systemd"));
  Mkdirs(GroupDir("blkio"));
  g = openGroup("/Velmora.slice//Scan.slice/./on.slice/demand.slice/", host_);
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(g->path, kGroup);
  EXPECT_EQ(g->hierarchies,
            (std::vector<Hierarchy>{{"systemd", root_ + "/systemd"}, {"blkio", root_ + "/blkio"}}));

  // A failure other than a missing directory is returned.
  std::error_code ec;
  // With a plain file as the hierarchy, looking up the group below it fails with "not a directory"
  // instead of "no such file". The groups in systemd and blkio do not save the call: openGroup
  // gives up where createGroup would go on.
  std::filesystem::remove_all(root_ + "/freezer", ec);
  WriteFile(root_ + "/freezer", "");
  g = openGroup(kGroup, host_);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().text(), "lstat " + GroupDir("freezer") + ": not a directory");
}

TEST_F(CgroupV1Test, CreateGroupEverywhereAndAttach) {
  MakeAllHierarchies();
  Result<GroupHandle> g = createGroup(kGroup, host_);
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(names(g->hierarchies), kAllNames);
  for (const std::string& name : kAllNames) EXPECT_TRUE(IsDir(GroupDir(name))) << name;
  struct stat st;
  ASSERT_EQ(::stat(GroupDir("systemd").c_str(), &st), 0);
  // Only bits outside 0755 are refused, because the umask may clear more. With umask 027 the mode
  // is 0750 and passes; 0775 would leave 0020 and fail.
  EXPECT_EQ(st.st_mode & 0777u & ~0755u, 0u);
  // This cpuset root has nothing to hand down, so nothing is written below it.
  EXPECT_FALSE(Exists(root_ + "/cpuset/Velmora.slice/cpuset.cpus"));
  EXPECT_FALSE(Exists(GroupDir("cpuset") + "/cpuset.mems"));

  // Created once, now found in every hierarchy, the combined directory twice.
  Result<GroupHandle> again = createGroup(kGroup, host_);
  // An existing directory is no failure. The first call depends on this too, as it reaches the
  // combined directory once as cpu and once as cpuacct.
  ASSERT_TRUE(again) << again.error().text();
  Result<GroupHandle> opened = openGroup(kGroup, host_);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->hierarchies, g->hierarchies);

  // The kernel provides cgroup.procs; a FIFO in the combined directory shows both writes.
  for (const std::string& name : kAllNames) {
    if (name != "cpu" && name != "cpuacct") WriteFile(GroupDir(name) + "/cgroup.procs", "");
  }
  const std::string fifo = GroupDir("cpu") + "/cgroup.procs";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reader must be open before attachProcess runs, since opening a FIFO for writing blocks
  // until there is one. O_NONBLOCK lets this open return without a writer, and keeping it open
  // holds the first pid in the FIFO while the second is written.
  UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  EXPECT_EQ(text(attachProcess(*g, 4321)), "");
  for (const std::string& name : kAllNames) {
    if (name == "cpu" || name == "cpuacct") continue;
    EXPECT_EQ(Read(GroupDir(name) + "/cgroup.procs"), "4321") << name;
  }
  Result<std::string> both = ReadAll(reader.get());
  ASSERT_TRUE(both);
  // One pid through cpu and one through cpuacct. A plain file would show "4321" whether it was
  // written once or twice.
  EXPECT_EQ(*both, "43214321");
}

TEST_F(CgroupV1Test, CreateGroupGoesOnPastAFailure) {
  MakeAllHierarchies();
  // A plain file blocks the first level of the group in freezer, so that hierarchy alone refuses
  // the directory.
  WriteFile(root_ + "/freezer/Velmora.slice", "");
  Result<GroupHandle> g = createGroup(kGroup, host_);
  ASSERT_TRUE(g) << g.error().text();
  ASSERT_EQ(g->failed.size(), 1u);
  EXPECT_EQ(g->failed[0].text(), "mkdir " + root_ + "/freezer/Velmora.slice: not a directory");
  // Each discovered hierarchy ends up either in the handle or in the failures, here with one
  // failure.
  EXPECT_EQ(g->hierarchies.size() + 1, g->discovered);
  for (const Hierarchy& h : g->hierarchies) EXPECT_NE(h.name, "freezer");
  EXPECT_TRUE(IsDir(GroupDir("systemd")));
  EXPECT_TRUE(IsDir(GroupDir("pids")));
}

TEST_F(CgroupV1Test, CpusetFilledAtEveryLevel) {
  const std::string cs = root_ + "/cpuset";
  Mkdirs(root_ + "/systemd");
  Mkdirs(cs);
  WriteFile(cs + "/cpuset.cpus", "0-3\n");
  WriteFile(cs + "/cpuset.mems", "0\n");
  // Levels as the kernel makes them: with empty files (the layer's own files would have mode 0
  // here and could not be read back without root). Two levels hold values of their own.
  const std::string levels[] = {"/Velmora.slice", "/Velmora.slice/Scan.slice",
                                "/Velmora.slice/Scan.slice/on.slice", kGroup};
  // Both "\n" and "" count as empty. The first level has its own CPUs and the third its own memory
  // nodes; the rest must be filled from their parents.
  for (const std::string& level : levels) {
    Mkdirs(cs + level);
    WriteFile(cs + level + "/cpuset.cpus", level == levels[0] ? "1\n" : "\n");
    WriteFile(cs + level + "/cpuset.mems", level == levels[2] ? "1\n" : "");
  }

  Result<GroupHandle> g = createGroup(kGroup, host_);
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(names(g->hierarchies), (std::vector<std::string>{"systemd", "cpuset"}));
  // Filling runs from the top down, as each level copies its parent. CPUs: the first level keeps 1
  // instead of the root's 0-3, and the three below take 1. Memory nodes: the first two levels get
  // 0 from the root, the third keeps 1, and the group takes 1 from it.
  for (const std::string& level : levels) {
    SCOPED_TRACE(level);
    EXPECT_EQ(Read(cs + level + "/cpuset.cpus"), "1\n");
    EXPECT_EQ(Read(cs + level + "/cpuset.mems"),
              level == levels[0] || level == levels[1] ? "0\n" : "1\n");
  }

  // setGroupLimits prepares the group in the same way.
  const std::string d = GroupDir("cpuset");
  WriteFile(d + "/cpuset.cpus", "");
  WriteFile(d + "/cpuset.mems", "");
  // Empty limits, so only the cpuset preparation writes. The values come from the parent level,
  // which holds 1 for both, not from the root.
  EXPECT_EQ(text(setGroupLimits(*g, groupLimits{})), "");
  EXPECT_EQ(Read(d + "/cpuset.cpus"), "1\n");
  EXPECT_EQ(Read(d + "/cpuset.mems"), "1\n");
}

TEST_F(CgroupV1Test, SetGroupLimitsWritesInOrder) {
  Mkdirs(root_ + "/systemd");
  Mkdirs(root_ + "/cpu");
  Mkdirs(root_ + "/blkio");
  Result<GroupHandle> g = createGroup(kGroup, host_);
  ASSERT_TRUE(g) << g.error().text();

  // Every control file leads to one FIFO, which then holds the writes in the order made.
  const std::string fifo = tmp_ + "/writes";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string files[] = {GroupDir("cpu") + "/cpu.cfs_period_us",
                               GroupDir("cpu") + "/cpu.cfs_quota_us",
                               GroupDir("blkio") + "/blkio.throttle.read_bps_device",
                               GroupDir("blkio") + "/blkio.throttle.read_iops_device",
                               GroupDir("blkio") + "/blkio.throttle.write_bps_device",
                               GroupDir("blkio") + "/blkio.throttle.write_iops_device"};
  for (const std::string& file : files) {
    ASSERT_EQ(::symlink(fifo.c_str(), file.c_str()), 0);
  }
  // Nothing reads until setGroupLimits has returned, so all writes must fit in the FIFO's buffer.
  // They come to 91 bytes; far longer lists would block the test.
  UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());

  groupLimits limits;
  limits.cpuQuota = 48000;
  limits.cpuPeriod = 100000;
  // Bytes and operations get different rates and the devices different minors, so the text of a
  // write tells its kind and its device.
  limits.readBps = limits.writeBps = {{8, 0, 2097152}, {8, 16, 2097152}};
  limits.readIops = limits.writeIops = {{8, 0, 2048}, {8, 16, 2048}};
  EXPECT_EQ(text(setGroupLimits(*g, limits)), "");
  Result<std::string> writes = ReadAll(reader.get());
  ASSERT_TRUE(writes);
  // Each device is a write of its own, without a newline: two devices in four lists make eight
  // writes after the two for the CPU.
  EXPECT_EQ(*writes, std::string("100000") + "48000" + "8:0 2097152" + "8:16 2097152" + "8:0 2048" +
                         "8:16 2048" + "8:0 2097152" + "8:16 2097152" + "8:0 2048" + "8:16 2048");
}

TEST_F(CgroupV1Test, SetGroupLimitsFollowsTheTable) {
  MakeAllHierarchies();
  Result<std::vector<Hierarchy>> all = discoverHierarchies(host_);
  ASSERT_TRUE(all) << all.error().text();
  // Built by hand instead of by createGroup, so the group's directories do not exist yet and
  // setGroupLimits has to make those it needs.
  const GroupHandle g{kGroup, *all, all->size(), {}};
  // Only the blkio group exists yet, with the kernel's control files.
  const std::string blkio = GroupDir("blkio");
  Mkdirs(blkio);
  for (const char* t :
       {"read_bps_device", "read_iops_device", "write_bps_device", "write_iops_device"}) {
    WriteFile(blkio + "/blkio.throttle." + t, "");
  }

  groupLimits limits;
  limits.cpuQuota = 20000;  // no period
  limits.readBps = {{8, 0, 1048576}, {259, 0, 1048576}};
  limits.writeIops = {{259, 0, 1024}};
  EXPECT_EQ(text(setGroupLimits(g, limits)), "");

  for (const std::string& name : kAllNames) {
    // The hierarchies in which setGroupLimits makes the group, even where no limit is given for
    // them. The blkio directory was made above; cpu and cpuacct share one, so making either makes
    // both.
    const bool made = name == "pids" || name == "cpuset" || name == "cpu" || name == "cpuacct" ||
                      name == "blkio" || name == "rdma" || name == "devices";
    EXPECT_EQ(IsDir(GroupDir(name)), made) << name;
  }
  const std::string cpu = GroupDir("cpu");
  // An unset period leaves its file untouched; it is not replaced by a default.
  EXPECT_FALSE(Exists(cpu + "/cpu.cfs_period_us"));
  EXPECT_EQ(Read(cpu + "/cpu.cfs_quota_us"), "20000");
  // On a plain file each write replaces the one before, so only 259:0 remains. The kernel's file
  // keeps a rule for each device.
  EXPECT_EQ(Read(blkio + "/blkio.throttle.read_bps_device"), "259:0 1048576");  // the last entry
  EXPECT_EQ(Read(blkio + "/blkio.throttle.read_iops_device"), "");
  EXPECT_EQ(Read(blkio + "/blkio.throttle.write_bps_device"), "");
  EXPECT_EQ(Read(blkio + "/blkio.throttle.write_iops_device"), "259:0 1024");

  // A handle with the systemd hierarchy only writes nothing and succeeds.
  const GroupHandle systemdOnly{kGroup, {(*all)[0]}, all->size(), {}};
  EXPECT_EQ(text(setGroupLimits(systemdOnly, limits)), "");
  EXPECT_FALSE(Exists(GroupDir("systemd")));
}

TEST_F(CgroupV1Test, GroupOutsideBaseSliceRefused) {
  // No host file exists, so any access to the filesystem would fail differently.
  HostPaths nowhere;
  nowhere.mountinfo = tmp_ + "/none/mountinfo";
  nowhere.uidMap = tmp_ + "/none/uid_map";
  nowhere.hugepages = tmp_ + "/none/hugepages";
  // The check works on the cleaned path and on whole components. "Scan.sliceX" merely shares a
  // prefix with the base, "a/../../x" climbs to /Velmora.slice/x, and a path without a leading
  // slash is refused even though its components match.
  const char* outside[] = {
      "",
      "/",
      "/Velmora.slice",
      "/Velmora.slice/Scan.sliceX",
      "/Velmora.slice/Scan.slice/..",
      "/Velmora.slice/Scan.slice/../../etc",
      "/Velmora.slice/Scan.slice/a/../../x",
      "Velmora.slice/Scan.slice/a",
      "/x/../Velmora.slice/Scan.slice/../Scan.sliceY",
  };
  for (const char* path : outside) {
    SCOPED_TRACE(path);
    // The message quotes the path as it was given, not its cleaned form.
    const std::string want =
        "cgroups: group path \"" + std::string(path) + "\" is outside /Velmora.slice/Scan.slice";
    Result<GroupHandle> g = openGroup(path, nowhere);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().text(), want);
    g = createGroup(path, nowhere);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().text(), want);
  }
  // The base slice itself is allowed, and ".." may occur as long as the result stays inside:
  // "a/../b" becomes b below the base, and ".." at the root stays at the root.
  const char* inside[] = {
      "/Velmora.slice/Scan.slice",
      "//Velmora.slice/./Scan.slice/",
      "/Velmora.slice/Scan.slice/a/../b",
      "/../Velmora.slice/Scan.slice/a",
  };
  for (const char* path : inside) {
    SCOPED_TRACE(path);
    Result<GroupHandle> g = createGroup(path, nowhere);
    ASSERT_FALSE(g);
    // Getting as far as opening mountinfo proves that the path was accepted, and that the check
    // comes before any file access.
    EXPECT_EQ(g.error().text(), "open " + nowhere.mountinfo + ": no such file or directory");
  }
}

TEST_F(CgroupV1Test, AttachProcess) {
  GroupHandle g{kGroup, {{"systemd", root_ + "/systemd"}, {"cpu", root_ + "/cpu"}}, 2, {}};
  for (int pid : {0, -1}) {
    // The refusal comes before any hierarchy is tried, so the handle stays whole for the call
    // further down. A 0 in cgroup.procs would mean the writing process itself to the kernel.
    Status err = attachProcess(g, pid);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), "cgroups: pid must be greater than 0");
  }
  // A hierarchy that fails does not stop the others, and leaves the handle.
  Mkdirs(GroupDir("cpu"));
  Status err = attachProcess(g, 77);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(),
            "open " + GroupDir("systemd") + "/cgroup.procs: no such file or directory");
  EXPECT_EQ(Read(GroupDir("cpu") + "/cgroup.procs"), "77");
  // The handle now lists only hierarchies the process has joined, so limits written through it
  // afterwards go only there.
  ASSERT_EQ(g.hierarchies.size(), 1u);
  EXPECT_EQ(g.hierarchies[0].name, "cpu");
}

TEST_F(CgroupV1Test, WriteControlFile) {
  const std::string path = tmp_ + "/control";
  // Longer than the new value on purpose: without truncation the file would read "8:0 5242880d
  // value".
  WriteFile(path, "a longer old value");
  EXPECT_EQ(text(writeControlFile(path, "8:0 5242880")), "");
  EXPECT_EQ(Read(path), "8:0 5242880");

  const std::string fresh = tmp_ + "/fresh";
  EXPECT_EQ(text(writeControlFile(fresh, "1")), "");
  struct stat st;
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // Mode 0 holds whatever the umask is. It matters only on trees like these, since the kernel's
  // control files already exist when they are opened.
  EXPECT_EQ(st.st_mode & 07777, 0u);

  Status err = writeControlFile(tmp_ + "/none/file", "1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "open " + tmp_ + "/none/file: no such file or directory");
  // This device opens normally and fails each write with ENOSPC, so it reaches the write error
  // rather than the open error.
  err = writeControlFile("/dev/full", "1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "write /dev/full: no space left on device");
}

// The signal needs a real handler: ignored, it would not interrupt the open, and by default it
// would end the process.
void ignoreSignal(int) {}

TEST_F(CgroupV1Test, WriteControlFileRepeatsWhenInterrupted) {
  // Opening a FIFO for writing blocks until a reader comes; signals caught without SA_RESTART
  // interrupt that open meanwhile, and the write must still arrive.
  const std::string fifo = tmp_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Zeroed flags mean no SA_RESTART, so a caught signal makes the blocked open fail with EINTR
  // instead of resuming unseen.
  struct sigaction sa = {};
  sa.sa_handler = ignoreSignal;
  struct sigaction old = {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  // Taken here because inside the lambda the same call would name the reader thread.
  const pthread_t writer = ::pthread_self();
  std::string got;
  std::thread reader([&] {
    // The FIFO is opened for reading only after about 50 ms of signals, so the writer is blocked
    // in its open meanwhile. Five signals are sent because an early one may arrive before the
    // writer gets there.
    for (int i = 0; i < 5; ++i) {
      ::pthread_kill(writer, SIGUSR1);
      ::usleep(10000);
    }
    UniqueFd fd(::open(fifo.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return;
    Result<std::string> data = ReadAll(fd.get());
    if (data) got = *data;
  });
  Status err = writeControlFile(fifo, "3072");
  if (err) {
    // The reader still waits for a writer; give it one so that the test ends.
    for (;;) {
      // Without a reader this open fails at once, so the loop repeats until the reader thread has
      // arrived. Closing the descriptor then gives the reader its end of file; without that, the
      // join below would wait forever.
      UniqueFd w(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      if (w.valid()) break;
      ::usleep(1000);
    }
  }
  // Join before the old signal action comes back, as the thread may still be sending SIGUSR1,
  // whose default action ends the process. The join also makes it safe to read got here.
  reader.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(text(err), "");
  EXPECT_EQ(got, "3072");
}

}  // namespace
}  // namespace kadence
