// Tests of the cgroup limiter's support test, level tables and limit flow, on fakes only.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "run-kadence/cgroup/v1.h"
#include "tests/support/fake_fs.h"
#include "tests/support/file_text.h"
#include "tests/support/scoped_override.h"
#include "tests/support/temp_dir.h"
#include "utils/fs.h"

namespace kadence {
namespace {

namespace fs = std::filesystem;

// An appFs holding only /proc/filesystems with the given text, or nothing at all.
AppFs withFilesystems(const std::optional<std::string>& text) {
  std::map<std::string, FakeFile> files;
  if (text) files["/proc/filesystems"] = FakeFile{*text};
  return fakeFs(std::move(files));
}

TEST(CgroupsSupportedTest, FilesystemMustBeExactlyCgroup) {
  {
    ScopedOverride<AppFs> fake(appFs, withFilesystems("nodev\tsysfs\nnodev\tcgroup2\n\text4\n"));
    EXPECT_FALSE(filesystemSupported("cgroup"));
    // Version 2 only: Supported answers before looking at any controller directory.
    EXPECT_FALSE(Cgroups(Key("on.slice")).Supported());
  }
  {
    ScopedOverride<AppFs> fake(appFs,
                               withFilesystems("nodev\tsysfs\nnodev\tcgroup\nnodev\tcgroup2"));
    EXPECT_TRUE(filesystemSupported("cgroup"));
    EXPECT_TRUE(filesystemSupported("cgroup2"));
    EXPECT_FALSE(filesystemSupported("group"));
  }
  {
    ScopedOverride<AppFs> fake(appFs, withFilesystems("nodev cgroup x\n\n"));
    EXPECT_FALSE(filesystemSupported("cgroup"));  // only the last field counts
  }
  {
    ScopedOverride<AppFs> fake(appFs, withFilesystems(std::nullopt));
    EXPECT_FALSE(filesystemSupported("cgroup"));
    EXPECT_FALSE(Cgroups(Key("on.slice")).Supported());
  }
}

TEST(DeviceLimitsTest, OneEntryPerDeviceInOrder) {
  EXPECT_TRUE(deviceLimits({}, 2048).empty());
  EXPECT_EQ(deviceLimits({{8, 16}, {8, 0}, {8, 16}}, 2097152),
            (std::vector<throttleEntry>{{8, 16, 2097152}, {8, 0, 2097152}, {8, 16, 2097152}}));
}

// Host paths that lead nowhere, so a test that reached the cgroup layer would fail loudly.
HostPaths nowhere() {
  HostPaths h;
  h.mountinfo = "/nonexistent/kadence/mountinfo";
  h.uidMap = "/nonexistent/kadence/uid_map";
  h.hugepages = "/nonexistent/kadence/hugepages";
  return h;
}

TEST(CgroupsLimitTest, EmptyKey) {
  const Cgroups cg(Key(), nowhere());
  LimitResult r = cg.Limit(*Level::From(3), *Level::From(2), {"/bin/true"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text(), "subslice key is empty");
  EXPECT_EQ(r.cmd.args, std::vector<std::string>{"/bin/true"});
}

// A fake cgroup v1 tree in a temporary directory: a mountinfo naming it, and plain
// directories for the cpu and blkio hierarchies. Control files are opened with mode 0, as the
// kernel's always exist; plain files created so cannot be read back without root, which is why
// cpuset (read back within one run) is left to the layer's own tests.
class CgroupsTreeTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    root_ = dir_.path();
    const fs::path mnt = root_ / "cg";
    for (const char* h : {"cpu", "blkio"}) fs::create_directories(mnt / h);
    WriteFileText(root_ / "mountinfo",
                  "22 1 0:20 / / rw - ext4 /dev/vda rw\n"
                  "30 22 0:26 / " +
                      (mnt / "cpu").string() + " rw - cgroup cgroup rw,cpu\n");
    WriteFileText(root_ / "uid_map", "         0          0 4294967295\n");
    host_.mountinfo = (root_ / "mountinfo").string();
    host_.uidMap = (root_ / "uid_map").string();
    host_.hugepages = (root_ / "no-hugepages").string();
  }

  // Runs Limit with the log captured, then makes the files it created usable without root.
  LimitResult limit(unsigned cpu, unsigned io, std::string* log) const {
    testing::internal::CaptureStderr();
    LimitResult r = Cgroups(Key("on.slice/demand.slice"), host_)
                        .Limit(*Level::From(cpu), *Level::From(io), {"/bin/true"});
    *log = testing::internal::GetCapturedStderr();
    for (const auto& e : fs::recursive_directory_iterator(root_))
      if (e.is_regular_file()) fs::permissions(e.path(), fs::perms(0644));
    return r;
  }
  fs::path group(const char* h) const {
    return root_ / "cg" / h / "Velmora.slice/Scan.slice/on.slice/demand.slice";
  }

  ScopedTempDir dir_{"kadence-cgroups-test"};
  fs::path root_;
  HostPaths host_;
};

TEST_F(CgroupsTreeTest, LimitCreatesJoinsAndWritesLimits) {
  ScopedOverride<std::function<Result<std::string>()>> disks(
      lsblk, [] { return Result<std::string>("sda 8:0 disk\n"); });
  std::string log;
  LimitResult r = limit(3, 2, &log);
  ASSERT_FALSE(r.err) << r.err->text();
  EXPECT_NE(log.find("cgroup not found, creating new"), std::string::npos) << log;
  EXPECT_EQ(r.cmd.path, "/bin/true");

  const std::string pid = std::to_string(::getpid());
  for (const char* h : {"cpu", "blkio"}) {
    SCOPED_TRACE(h);
    EXPECT_EQ(FileText(group(h) / "cgroup.procs"), pid);
  }
  EXPECT_EQ(FileText(group("cpu") / "cpu.cfs_period_us"), "100000");
  EXPECT_EQ(FileText(group("cpu") / "cpu.cfs_quota_us"), "48000");
  EXPECT_EQ(FileText(group("blkio") / "blkio.throttle.read_bps_device"), "8:0 2097152");
  EXPECT_EQ(FileText(group("blkio") / "blkio.throttle.read_iops_device"), "8:0 2048");
  EXPECT_EQ(FileText(group("blkio") / "blkio.throttle.write_bps_device"), "8:0 2097152");
  EXPECT_EQ(FileText(group("blkio") / "blkio.throttle.write_iops_device"), "8:0 2048");

  // A second run finds the group: no log line.
  r = limit(1, 1, &log);
  EXPECT_EQ(log, "");
  ASSERT_FALSE(r.err) << r.err->text();
  EXPECT_EQ(FileText(group("cpu") / "cpu.cfs_quota_us"), "20000");
}

TEST_F(CgroupsTreeTest, GroupFoundInSomeHierarchiesIsCompleted) {
  // What a run sees while another one is still creating the group.
  fs::create_directories(group("cpu"));
  ScopedOverride<std::function<Result<std::string>()>> disks(
      lsblk, [] { return Result<std::string>("sda 8:0 disk\n"); });
  std::string log;
  LimitResult r = limit(3, 2, &log);
  EXPECT_EQ(log, "");
  ASSERT_FALSE(r.err) << r.err->text();
  for (const char* h : {"cpu", "blkio"}) {
    SCOPED_TRACE(h);
    EXPECT_EQ(FileText(group(h) / "cgroup.procs"), std::to_string(::getpid()));
  }
  EXPECT_EQ(FileText(group("blkio") / "blkio.throttle.read_bps_device"), "8:0 2097152");
}

TEST_F(CgroupsTreeTest, ListingFailureComesAfterJoining) {
  ScopedOverride<std::function<Result<std::string>()>> failing(
      lsblk, [] { return Result<std::string>(Error("exit status 3")); });
  std::string log;
  LimitResult r = limit(3, 2, &log);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text(), "could not get block devices: exit status 3");
  EXPECT_EQ(FileText(group("cpu") / "cgroup.procs"), std::to_string(::getpid()));
  EXPECT_FALSE(fs::exists(group("cpu") / "cpu.cfs_quota_us"));
}

}  // namespace
}  // namespace kadence
