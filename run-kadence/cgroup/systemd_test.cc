// Tests of the scope path's tool side: when it applies, the disks' nodes, and what the run asks
// of systemd and how its failures read. A stand-in on a scratch socket plays systemd.
#include "run-kadence/cgroup/systemd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "run-kadence/bus/message.h"
#include "tests/support/fake_manager.h"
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
    host_.managerBus = root_ / "bus";
    host_.managerSocket = root_ / "own";
    host_.userManager = false;  // whoever runs the tests
  }

  void write(const fs::path& p, const std::string& text, fs::perms mode = fs::perms::owner_all) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    fs::permissions(p, mode);
  }
  // A systemd on the bus that starts every scope it is asked for, or fails the start with
  // startError.
  void manager(const std::string& startError = "") {
    systemd_ = std::make_unique<FakeManager>(
        host_.managerBus, ":1.1", [startError](const bus::Message& m) {
          if (m.member == "GetUnit")
            return std::vector<bus::Message>{
                FakeManager::Fail(m, "org.freedesktop.systemd1.NoSuchUnit", "not loaded")};
          if (m.member != "StartTransientUnit")
            return std::vector<bus::Message>{FakeManager::Return(m)};
          if (!startError.empty())
            return std::vector<bus::Message>{FakeManager::Fail(m, startError, "Access denied")};
          bus::Message done;
          done.type = bus::MessageType::kSignal;
          done.path = "/org/freedesktop/systemd1";
          done.interface = "org.freedesktop.systemd1.Manager";
          done.member = "JobRemoved";
          done.signature = "uoss";
          done.body = bus::Writer().U32(1).String("/j/1").String("u").String("done").Take();
          return std::vector<bus::Message>{
              FakeManager::Return(m, "o", bus::Writer().String("/j/1").Take()), done};
        });
  }
  // The slice and the device nodes of the last StartTransientUnit's first IO property.
  std::vector<std::string> started() {
    std::vector<std::string> got;
    for (const bus::Message& m : systemd_->Calls()) {
      if (m.member != "StartTransientUnit") continue;
      got.clear();
      bus::Reader r(m.body, m.bigEndian);
      std::string s;
      size_t props = 0;
      size_t aux = 0;
      r.String(&s);
      r.String(&s);
      r.OpenArray(8, &props);
      while (r.More(props)) r.Skip("(sv)");
      r.OpenArray(8, &aux);
      r.Struct();
      r.String(&s);
      got.push_back(s);
      r.OpenArray(8, &props);
      r.Skip("(sv)");  // the quota
      r.Skip("(sv)");  // the empty list
      r.Struct();
      r.String(&s);
      r.Signature(&s);
      size_t devices = 0;
      r.OpenArray(8, &devices);
      while (r.More(devices)) {
        uint64_t rate = 0;
        r.Struct();
        r.String(&s);
        r.U64(&rate);
        got.push_back(s + " " + std::to_string(rate));
      }
    }
    return got;
  }
  // A whole disk of the scratch sysfs the disks are read from, by its name and number.
  void disk(const std::string& name, const deviceID& d) {
    write(root_ / "sysfs/block" / name / "dev", DeviceNumber(d) + "\n");
  }
  Status join(const std::string& key, const CpuIntensity& cpu, const IoIntensity& io) const {
    return Systemd(Key(key), host_).JoinScope(cpu, io);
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
  std::unique_ptr<FakeManager> systemd_;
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
TEST_F(SystemdScopeTest, ScopeGetsSliceRatesAndNodes) {
  const auto real = realDisk();
  disk("vanished", {7, 99});
  if (real) disk("real", real->first);
  ScopedOverride<std::function<Result<std::string>()>> noLsblk(
      lsblk, [] { return Result<std::string>(Error("lsblk was started")); });
  manager();
  host_.sysDevBlock = "/sys/dev/block";

  Status err = join("on.slice/demand.slice", {34, 5}, {2097152, 2048, 5});
  std::vector<std::string> want = {"Velmora-Scan-on-demand.slice"};
  if (real) want.push_back(real->second + " 2097152");
  EXPECT_EQ(started(), want);
  // The disk without a node is left out of the join and named afterwards.
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text().find("could not join a systemd scope"), std::string::npos) << err->text();
  EXPECT_EQ(err->text().find("could not limit every disk: no device node for disk 7:99"), 0u)
      << err->text();
}

TEST_F(SystemdScopeTest, FailuresReadAsSystemdSaysThem) {
  Status unreachable = join("k.slice", kCpu, kIo);
  ASSERT_TRUE(unreachable);
  EXPECT_EQ(unreachable->text(),
            "could not join a systemd scope: connect to the system bus: connect " +
                host_.managerBus + ": no such file or directory");
  manager("org.freedesktop.DBus.Error.AccessDenied");
  Status refused = join("k.slice", kCpu, kIo);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(std::regex_match(
      refused->text(),
      std::regex("could not join a systemd scope: start Velmora-Scan-k.slice with "
                 "kadence-[0-9]+-[0-9a-f]{8}[.]scope: org.freedesktop.DBus.Error.AccessDenied: "
                 "Access denied")))
      << refused->text();
}

TEST_F(SystemdScopeTest, RefusedKeyOrFailedListingAsksNothing) {
  manager();
  fs::remove_all(root_ / "sysfs");
  Status badKey = join("a.slice/.slice/b.slice", kCpu, kIo);
  ASSERT_TRUE(badKey);
  EXPECT_EQ(badKey->text(),
            "key \"a.slice/.slice/b.slice\" has an element that gives no slice name");
  Status noDisks = join("a.slice", kCpu, kIo);
  ASSERT_TRUE(noDisks);
  EXPECT_EQ(noDisks->text(), "could not get block devices: open " +
                                 (root_ / "sysfs/block").string() + ": no such file or directory");
  EXPECT_TRUE(systemd_->Calls().empty());
}

}  // namespace
}  // namespace kadence
