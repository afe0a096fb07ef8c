// Tests of the scope path's tool side: when it applies, the disks' nodes, and what the helper is
// handed and how its failures read. A stand-in script plays the helper; no systemd is needed.
#include "run-kadence/cgroup/systemd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/scoped_override.h"
#include "tests/support/temp_dir.h"

namespace kadence {
namespace {

namespace fs = std::filesystem;

constexpr CpuIntensity kCpu{20, 10};
constexpr IoIntensity kIo{1048576, 1024, 7};

class SystemdScopeTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    root_ = dir_.path();
    fs::create_directories(root_ / "run");
    fs::create_directories(root_ / "dev/block");
    fs::create_directories(root_ / "sys");
    fs::create_directories(root_ / "sysfs/block");
    fs::create_directories(root_ / "proc");
    host_.systemdRunDir = root_ / "run";
    write(root_ / "comm", "systemd\n");
    host_.pid1Comm = root_ / "comm";
    host_.devBlock = root_ / "dev/block";
    host_.sysDevBlock = root_ / "sys";
    host_.dev = "/dev";
    host_.sys = root_ / "sysfs";
    host_.proc = root_ / "proc";
    host_.systemdHelper = root_ / "helper";
    host_.userManager = false;  // whoever runs the tests
  }

  void write(const fs::path& p, const std::string& text, fs::perms mode = fs::perms::owner_all) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    fs::permissions(p, mode);
  }
  // A helper that notes its arguments one a line, prints `say` and exits with `status`.
  void helper(const std::string& say, int status) {
    write(root_ / "helper", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (root_ / "args").string() +
                                "'\nprintf '" + say + "' >&2\nexit " + std::to_string(status) +
                                "\n");
  }
  // A whole disk of the scratch sysfs the disks are read from, by its name and number.
  void disk(const std::string& name, const deviceID& d) {
    write(root_ / "sysfs/block" / name / "dev", DeviceNumber(d) + "\n");
  }
  Status join(const std::string& key, const CpuIntensity& cpu, const IoIntensity& io) const {
    return Systemd(Key(key), host_).JoinScope(cpu, io);
  }
  std::vector<std::string> args() {
    std::ifstream in(root_ / "args");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // The first block device of this machine that /dev has a node for, if any.
  static std::optional<std::pair<deviceID, std::string>> realDisk() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/sys/dev/block", ec)) {
      std::ifstream uevent(e.path() / "uevent");
      for (std::string l; std::getline(uevent, l);) {
        if (l.rfind("DEVNAME=", 0) != 0) continue;
        const std::string node = "/dev/" + l.substr(8);
        struct stat st;
        if (::stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) continue;
        return std::make_pair(deviceID{major(st.st_rdev), minor(st.st_rdev)}, node);
      }
    }
    return std::nullopt;
  }

  ScopedTempDir dir_{"kadence-systemd"};
  fs::path root_;
  HostPaths host_;
};

TEST_F(SystemdScopeTest, RunningOnlyWithTheRuntimeDirectory) {
  EXPECT_TRUE(SystemdRunning(host_));
  // The host's directory seen from a container whose first process is not systemd.
  write(root_ / "comm", "sh\n");
  EXPECT_FALSE(SystemdRunning(host_));
  write(root_ / "comm", "systemd\n");
  host_.systemdRunDir = (root_ / "missing").string();
  EXPECT_FALSE(SystemdRunning(host_));
  // A plain file is no sign of systemd.
  write(root_ / "file", "");
  host_.systemdRunDir = (root_ / "file").string();
  EXPECT_FALSE(SystemdRunning(host_));
}

// A build without the helper falls back to the tool's own group writes, and says so in one line,
// only where systemd runs the host; a helper given by path counts as built.
TEST_F(SystemdScopeTest, BuildWithoutHelperSaysItWritesItsOwnGroups) {
  write(root_ / "file", "");
  const std::string helperPath = host_.systemdHelper;
  const struct {
    const char* name;
    fs::path runDir;
    bool helperBuilt;
    std::string helper;
    bool running;
    bool logged;
  } cases[] = {
      {"systemd host, helper built", root_ / "run", true, "", true, false},
      {"systemd host, helper given", root_ / "run", false, helperPath, true, false},
      {"systemd host, no helper", root_ / "run", false, "", false, true},
      {"no systemd, no helper", root_ / "missing", false, "", false, false},
      {"a plain file, no helper", root_ / "file", false, "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.systemdRunDir = c.runDir;
    host_.systemdHelperBuilt = c.helperBuilt;
    host_.systemdHelper = c.helper;
    testing::internal::CaptureStderr();
    const bool running = SystemdRunning(host_);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(running, c.running);
    if (!c.logged) {
      EXPECT_EQ(log, "");
      continue;
    }
    const std::string line =
        "systemd runs this host, but this kadence was built without its systemd helper: using its "
        "own group writes\n";
    EXPECT_TRUE(log.size() > line.size() &&
                log.compare(log.size() - line.size(), line.size(), line) == 0)
        << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  }
}

TEST_F(SystemdScopeTest, DiskNodeFromUdevLinkOrUevent) {
  const auto disk = realDisk();
  if (!disk) GTEST_SKIP() << "no block device node on this machine";
  const auto& [id, node] = *disk;
  const std::string name = std::to_string(id.Major) + ":" + std::to_string(id.Minor);

  // Without udev's link the kernel's name is used.
  write(root_ / "sys" / name / "uevent", "MAJOR=1\nDEVNAME=" + node.substr(5) + "\nDEVTYPE=disk\n");
  Result<std::string> fromUevent = DiskNode(id, host_);
  ASSERT_TRUE(fromUevent) << fromUevent.error().text();
  EXPECT_EQ(*fromUevent, node);

  // udev's link wins when it leads to the disk.
  fs::create_symlink(node, root_ / "dev/block" / name);
  Result<std::string> fromLink = DiskNode(id, host_);
  ASSERT_TRUE(fromLink) << fromLink.error().text();
  EXPECT_EQ(*fromLink, (root_ / "dev/block" / name).string());
}

TEST_F(SystemdScopeTest, DiskNodeMustBeThatBlockDevice) {
  // A link to something else and a name of a character device: systemd would skip either
  // without a word, so they are refused here.
  fs::create_symlink("/dev/null", root_ / "dev/block/7:3");
  write(root_ / "sys/7:3/uevent", "DEVNAME=null\n");
  Result<std::string> node = DiskNode({7, 3}, host_);
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().text(), "no device node for disk 7:3 (neither " +
                                     (root_ / "dev/block/7:3").string() + " nor DEVNAME in " +
                                     (root_ / "sys/7:3/uevent").string() + ")");
  Result<std::string> missing = DiskNode({7, 4}, host_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text().find("no device node for disk 7:4: open "), 0u)
      << missing.error().text();
}

// The disks come from the scratch sysfs; no lsblk is started.
TEST_F(SystemdScopeTest, HelperGetsSliceSelfQuotaRatesAndNodes) {
  const auto real = realDisk();
  disk("vanished", {7, 99});
  if (real) disk("real", real->first);
  ScopedOverride<std::function<Result<std::string>()>> noLsblk(
      lsblk, [] { return Result<std::string>(Error("lsblk was started")); });
  helper("", 0);
  host_.sysDevBlock = "/sys/dev/block";

  Status err = join("on.slice/demand.slice", {34, 5}, {2097152, 2048, 5});
  std::vector<std::string> want = {"Velmora-Scan-on-demand.slice", std::to_string(::getpid()),
                                   "340000", "2097152", "2048"};
  if (real) want.push_back(real->second);
  EXPECT_EQ(args(), want);
  // The disk without a node is left out of the join and named afterwards.
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text().find("could not limit every disk: no device node for disk 7:99"), 0u)
      << err->text();
}

// A caller without root asks its own service manager, with the same request.
TEST_F(SystemdScopeTest, CallerWithoutRootAsksItsUserManager) {
  helper("", 0);
  host_.userManager = true;
  (void)join("k.slice", {20, 10}, {1048576, 1024, 7});
  ASSERT_FALSE(args().empty());
  EXPECT_EQ(args()[0], "--user");
  EXPECT_EQ(args()[1], "Velmora-Scan-k.slice");
}

TEST_F(SystemdScopeTest, FailuresReadAsTheHelperSaysThem) {
  const std::pair<std::string, int> cases[] = {
      {"start Velmora-Scan-k.slice: org.freedesktop.DBus.Error.AccessDenied: Access denied\\n", 1},
      {"first\\n\\n  second  \\n", 1},
      {"", 3},
  };
  const std::string wants[] = {
      "could not join a systemd scope: start Velmora-Scan-k.slice: "
      "org.freedesktop.DBus.Error.AccessDenied: Access denied",
      "could not join a systemd scope: first; second",
      "could not join a systemd scope: exit status 3",
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(wants[i]);
    helper(cases[i].first, cases[i].second);
    Status err = join("k.slice", kCpu, kIo);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), wants[i]);
  }

  host_.systemdHelper = (root_ / "absent").string();
  Status absent = join("k.slice", kCpu, kIo);
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->text(), "could not join a systemd scope: fork/exec " + host_.systemdHelper +
                                ": no such file or directory");
}

TEST_F(SystemdScopeTest, RefusedKeyOrFailedListingStartsNoHelper) {
  helper("", 0);
  fs::remove_all(root_ / "sysfs");
  Status badKey = join("a.slice/.slice/b.slice", kCpu, kIo);
  ASSERT_TRUE(badKey);
  EXPECT_EQ(badKey->text(),
            "key \"a.slice/.slice/b.slice\" has an element that gives no slice name");
  Status noDisks = join("a.slice", kCpu, kIo);
  ASSERT_TRUE(noDisks);
  EXPECT_EQ(noDisks->text(), "could not get block devices: open " +
                                 (root_ / "sysfs/block").string() + ": no such file or directory");
  EXPECT_FALSE(fs::exists(root_ / "args"));
}

}  // namespace
}  // namespace kadence
