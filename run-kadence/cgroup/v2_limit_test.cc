// Tests of the cgroup version 2 limiter: its support test on a fake filesystem, its limit flow
// on a fake unified tree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "run-kadence/cgroup/v2.h"
#include "run-kadence/yield/marks.h"
#include "tests/support/fake_fs.h"
#include "tests/support/file_text.h"
#include "tests/support/scoped_override.h"
#include "tests/support/temp_dir.h"

namespace kadence {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kTmpfsMagic = 0x01021994;

// Host paths with the unified tree at root.
HostPaths rootedAt(const std::string& root) {
  HostPaths host;
  host.cgroupRoot = root;
  return host;
}

TEST(Cgroup2SupportedTest, Table) {
  const std::string withV2 = "nodev\tsysfs\nnodev\tcgroup\nnodev\tcgroup2\n";
  const struct {
    const char* name;
    std::string filesystems;
    uint64_t rootType;
    std::string controllers;
    bool want;
  } cases[] = {
      {"unified tree", withV2, kCgroup2Magic, "cpuset cpu io memory pids\n", true},
      {"no cgroup2 in the list", "nodev\tcgroup\n", kCgroup2Magic, "cpu io\n", false},
      {"root on tmpfs", withV2, kTmpfsMagic, "cpu io\n", false},
      {"no io", withV2, kCgroup2Magic, "cpu memory\n", false},
      {"no cpu", withV2, kCgroup2Magic, "cpuset io\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedOverride<AppFs> fake(appFs,
                               fakeFs({{"/proc/filesystems", {c.filesystems}},
                                       {"/sys/fs/cgroup", {"", EISDIR, c.rootType}},
                                       {"/sys/fs/cgroup/cgroup.controllers", {c.controllers}}}));
    EXPECT_EQ(Cgroup2(Key("on.slice")).Supported(), c.want);
  }
  ScopedOverride<AppFs> fake(appFs, fakeFs({{"/proc/filesystems", {withV2}}}));
  EXPECT_FALSE(Cgroup2(Key("on.slice")).Supported());
}

// A fake unified tree with the key's group made; control files are plain files. The disks are
// read from a scratch sysfs beside it, which starts with the block directory empty.
class Cgroup2TreeTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    ASSERT_FALSE(sys_.path().empty());
    for (const std::string& dir : {root_, group(), group() + "/run"}) {
      fs::create_directories(dir);
      for (const char* f : {"cgroup.subtree_control", "cgroup.procs", "cpu.max", "io.max"})
        std::ofstream(dir + "/" + f) << (dir == group() ? "cpu io memory\n" : "");
    }
    fs::create_directories(sys_.path() + "/sys/block");
    fs::create_directories(sys_.path() + "/proc");
  }
  std::string group() const { return root_ + "/Velmora.slice/Scan.slice/on.slice/demand.slice"; }
  // Host paths with the unified tree at root_ and the scratch sysfs.
  HostPaths host() const {
    HostPaths h = rootedAt(root_);
    h.sys = sys_.path() + "/sys";
    h.proc = sys_.path() + "/proc";
    h.dev = sys_.path() + "/dev";
    return h;
  }
  // A block device of the scratch sysfs, by its name and its "MAJ:MIN".
  void disk(const std::string& name, const std::string& number) const {
    fs::create_directories(sys_.path() + "/sys/block/" + name);
    std::ofstream(sys_.path() + "/sys/block/" + name + "/dev") << number << "\n";
  }
  LimitResult limit(unsigned cpu, unsigned io, std::string* log) const {
    testing::internal::CaptureStderr();
    LimitResult r = Cgroup2(Key("on.slice/demand.slice"), host())
                        .Limit(*Level::From(cpu), *Level::From(io), {"/bin/true"});
    *log = testing::internal::GetCapturedStderr();
    return r;
  }

  ScopedTempDir tmp_{"kadence-cgroup2"};
  ScopedTempDir sys_{"kadence-cgroup2-sysfs"};
  const std::string root_ = tmp_.path();
};

// The disks come from sysfs, where no lsblk is started: one that would fail shows no trace.
TEST_F(Cgroup2TreeTest, JoinsTheLeafThenWritesLimitsOnTheDisksOfSysfs) {
  ScopedOverride<std::function<Result<std::string>()>> noLsblk(
      lsblk, [] { return Result<std::string>(Error("lsblk was started")); });
  disk("vda", "254:0");
  disk("loop0", "7:0");
  std::string log;
  LimitResult r = limit(3, 2, &log);
  ASSERT_FALSE(r.err) << r.err->text();
  EXPECT_EQ(log, "");
  EXPECT_EQ(r.cmd.path, "/bin/true");
  EXPECT_EQ(FileText(group() + "/run/cgroup.procs"), std::to_string(::getpid()));
  EXPECT_EQ(FileText(group() + "/cpu.max"), "48000 100000");
  EXPECT_EQ(FileText(group() + "/io.max"), "254:0 rbps=2097152 wbps=2097152 riops=2048 wiops=2048");

  r = limit(7, 7, &log);
  ASSERT_FALSE(r.err) << r.err->text();
  EXPECT_EQ(FileText(group() + "/cpu.max"), "100000 100000");
  EXPECT_EQ(FileText(group() + "/io.max"),
            "254:0 rbps=314572800 wbps=314572800 riops=7168 wiops=7168");
}

TEST_F(Cgroup2TreeTest, FailuresComeBackWithTheCommand) {
  disk("vda", "254:0");
  std::string log;
  fs::remove(group() + "/io.max");
  LimitResult r = limit(1, 1, &log);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text(), "could not update limits for cgroup: open " + group() +
                               "/io.max: no such file or directory");
  EXPECT_EQ(FileText(group() + "/cpu.max"), "20000 100000");  // CPU before I/O
  EXPECT_EQ(r.cmd.path, "/bin/true");

  // A missing group is announced, then made from the root down.
  fs::remove_all(root_ + "/Velmora.slice");
  r = limit(1, 1, &log);
  ASSERT_TRUE(r.err);
  EXPECT_NE(log.find("cgroup not found, creating new"), std::string::npos) << log;
  EXPECT_EQ(r.err->text(), "could not create cgroup: open " + root_ +
                               "/Velmora.slice/cgroup.subtree_control: no such file or directory");
  EXPECT_EQ(r.cmd.path, "/bin/true");

  LimitResult empty = Cgroup2(Key(""), host()).Limit(Level(), Level(), {"/bin/true"});
  ASSERT_TRUE(empty.err);
  EXPECT_EQ(empty.err->text(), "subslice key is empty");
}

// Disks that cannot be listed stop the limits after the join: the run stays in its leaf, no
// quota is written, and the command comes back.
TEST_F(Cgroup2TreeTest, UnreadableSysfsFailsAfterTheJoin) {
  fs::remove_all(sys_.path() + "/sys");
  std::ofstream(group() + "/cpu.max") << "max 100000";
  std::string log;
  LimitResult r = limit(2, 2, &log);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text(), "could not get block devices: open " + sys_.path() +
                               "/sys/block: no such file or directory");
  EXPECT_EQ(r.cmd.path, "/bin/true");
  EXPECT_EQ(FileText(group() + "/run/cgroup.procs"), std::to_string(::getpid()));
  EXPECT_EQ(FileText(group() + "/cpu.max"), "max 100000");
}

// The change of set: either level (0: unchanged) or both.
LevelChange levels(unsigned cpu, unsigned io) {
  LevelChange c;
  c.cpu = Level::From(cpu);
  c.io = Level::From(io);
  return c;
}

TEST_F(Cgroup2TreeTest, ChangeWritesTheLevelsOrPutsBackWhatItWrote) {
  disk("vdb", "254:16");
  disk("vda", "254:0");
  const Cgroup2 key(Key("on.slice/demand.slice"), host());
  std::ofstream(group() + "/cpu.max") << "20000 100000\n";
  ASSERT_FALSE(key.Change(levels(5, 3)));
  EXPECT_EQ(FileText(group() + "/cpu.max"), "76000 100000");
  // One write per disk; a plain file keeps the last.
  EXPECT_EQ(FileText(group() + "/io.max"),
            "254:16 rbps=5242880 wbps=5242880 riops=3072 wiops=3072");
  // A share and rates no level has: a yielding key's floor.
  LevelChange floor;
  floor.cpuPercent = 1;
  floor.ioRates = IoIntensity{131072, 128, 0};
  ASSERT_FALSE(key.Change(floor));
  EXPECT_EQ(FileText(group() + "/cpu.max"), "1000 100000");
  EXPECT_EQ(FileText(group() + "/io.max"), "254:16 rbps=131072 wbps=131072 riops=128 wiops=128");
  ASSERT_FALSE(key.Change(levels(5, 0)));
  // A yielding key's ceiling takes set's levels; the loop's own steps leave it.
  if (!WriteCeiling(group(), {*Level::From(7), *Level::From(7)})) {
    ASSERT_FALSE(key.Change(levels(3, 0)));
    ASSERT_FALSE(key.Change(floor));
    Result<std::optional<Ceiling>> ceiling = ReadCeiling(group());
    ASSERT_TRUE(ceiling && *ceiling);
    EXPECT_EQ(**ceiling, (Ceiling{*Level::From(3), *Level::From(7)}));
    ASSERT_FALSE(key.Change(levels(5, 0)));
  }

  // The I/O rules are refused after the quota went in: the quota goes back.
  fs::remove(group() + "/io.max");
  fs::create_directory(group() + "/io.max");
  Status refused = key.Change(levels(2, 2));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->text(), "open " + group() + "/io.max: is a directory");
  EXPECT_EQ(FileText(group() + "/cpu.max"), "76000 100000");

  // Disks that cannot be listed: nothing is written.
  fs::remove(group() + "/io.max");
  fs::remove_all(sys_.path() + "/sys");
  Status unlisted = key.Change(levels(2, 2));
  ASSERT_TRUE(unlisted);
  EXPECT_EQ(unlisted->text(), "could not get block devices: open " + sys_.path() +
                                  "/sys/block: no such file or directory");
  EXPECT_EQ(FileText(group() + "/cpu.max"), "76000 100000");

  Status missing = Cgroup2(Key("off.slice"), host()).Change(levels(2, 0));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->text(), "no group for key off.slice");
}

TEST_F(Cgroup2TreeTest, FreezeReturnsOnceTheGroupReportsIt) {
  std::ofstream(group() + "/cgroup.freeze") << "0\n";
  std::ofstream(group() + "/cgroup.events") << "populated 1\nfrozen 1\n";
  const Cgroup2 key(Key("on.slice/demand.slice"), rootedAt(root_));
  ASSERT_FALSE(key.Freeze(true));
  EXPECT_EQ(FileText(group() + "/cgroup.freeze"), "1");
  EXPECT_EQ(Cgroup2(Key("off.slice"), rootedAt(root_)).Freeze(true)->text(),
            "no group for key off.slice");
}

}  // namespace
}  // namespace kadence
