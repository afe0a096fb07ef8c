// Tests of the whole-disk choice read from sysfs. Fake trees hold each rule; lsblk reading the
// same tree (--sysroot) must choose alike. On this host the choice must equal lsblk's, also with
// zram, loop and, where the kernel has them, device-mapper and RAM-disk devices made for the test.
#include "run-kadence/whole_disks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "run-kadence/exec.h"
#include "tests/support/file_text.h"
#include "tests/support/temp_dir.h"
#include "utils/dir.h"
#include "utils/fs.h"

namespace kadence {
namespace {

namespace fs = std::filesystem;

std::string text(const std::vector<deviceID>& ids) {
  std::string s;
  for (const deviceID& d : ids) s += (s.empty() ? "" : " ") + DeviceNumber(d);
  return s;
}

// What the tool chooses from lsblk's listing: of this host, or of the tree below sysroot.
// Nothing when lsblk is not installed.
std::optional<Result<std::vector<deviceID>>> lsblkChoice(const std::string& sysroot = "") {
  std::vector<std::string> args = {"-n", "-o", "NAME,MAJ:MIN,TYPE,MOUNTPOINT"};
  if (!sysroot.empty()) args.insert(args.begin(), {"--sysroot", sysroot});
  const Command cmd = MakeCommand("lsblk", args);
  if (cmd.lookupFailed) return std::nullopt;
  std::string out;
  if (Status err = RunChild(cmd, &out, &out)) return Error::Wrap("lsblk: " + out, *err);
  return parseBlockDevices(out);
}

// A scratch /sys, /proc and /dev with block devices in sysfs's layout: each device's directory
// below sys/devices, linked from sys/block (whole disks) and sys/dev/block/MAJ:MIN.
class FakeHost {
 public:
  FakeHost() : dir_("whole_disks") {
    root_ = dir_.path();
    for (const char* d : {"sys/block", "sys/dev/block", "proc/self", "dev/mapper"})
      fs::create_directories(root_ / d);
    WriteFileText(root_ / "proc/self/mountinfo", "");
    WriteFileText(root_ / "proc/swaps", "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n");
  }

  const fs::path& root() const { return root_; }
  DiskPaths paths() const { return {root_ / "sys", root_ / "proc", root_ / "dev"}; }

  // A whole disk with its attributes (path below the device's directory: text); size 2048
  // sectors unless given. A device-mapper device gets its /dev/mapper node unless told not to.
  void disk(const std::string& name, const std::string& dev,
            std::map<std::string, std::string> attributes = {}, bool mapperNode = true) {
    const fs::path dir = root_ / "sys/devices/virtual/block" / name;
    device(dir, dev, attributes);
    fs::create_symlink("../devices/virtual/block/" + name, root_ / "sys/block" / name);
    if (attributes.count("dm/name") != 0 && mapperNode) {
      const std::string& dmName = attributes["dm/name"];
      WriteFileText(root_ / "dev/mapper" / dmName.substr(0, dmName.find('\n')), "");
    }
  }
  // A partition of a disk made before.
  void partition(const std::string& diskName, const std::string& name, const std::string& dev) {
    device(root_ / "sys/devices/virtual/block" / diskName / name, dev,
           {{"partition", "1\n"}, {"start", "2048\n"}});
  }
  // holder sits on slave ("sda", or "sda/sda1" for a partition): the two links sysfs keeps.
  void stack(const std::string& holder, const std::string& slave) {
    const fs::path base = root_ / "sys/devices/virtual/block";
    const std::string slaveName = fs::path(slave).filename();
    fs::create_symlink(fs::relative(base / slave, base / holder / "slaves"),
                       base / holder / "slaves" / slaveName);
    fs::create_symlink(fs::relative(base / holder, base / slave / "holders"),
                       base / slave / "holders" / holder);
  }
  void swap(const std::string& line) {
    WriteFileText(root_ / "proc/swaps", FileText(root_ / "proc/swaps") + line + "\n");
  }

 private:
  void device(const fs::path& dir, const std::string& dev,
              const std::map<std::string, std::string>& attributes) {
    fs::create_directories(dir / "holders");
    fs::create_directories(dir / "slaves");
    std::map<std::string, std::string> all = {
        {"dev", dev + "\n"}, {"size", "2048\n"}, {"ro", "0\n"}, {"removable", "0\n"}};
    for (const auto& [path, value] : attributes) all[path] = value;
    for (const auto& [path, value] : all) {
      fs::create_directories((dir / path).parent_path());
      WriteFileText(dir / path, value);
    }
    fs::create_symlink(fs::relative(dir, root_ / "sys/dev/block"), root_ / "sys/dev/block" / dev);
  }

  ScopedTempDir dir_;
  fs::path root_;
};

// The choice on a fake tree, and lsblk's on the same tree.
void expectChoice(const FakeHost& host, const std::string& want) {
  Result<std::vector<deviceID>> got = WholeDisks(host.paths());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(text(*got), want);
  if (std::optional<Result<std::vector<deviceID>>> lsblk = lsblkChoice(host.root())) {
    ASSERT_TRUE(*lsblk) << lsblk->error().text();
    EXPECT_EQ(text(**lsblk), want) << "lsblk chooses otherwise on the same tree";
  }
}

struct TypeCase {
  const char* name;
  const char* dev;
  std::map<std::string, std::string> attributes;
};

// Devices alone at the top, each listed or left out for its own reason.
const TypeCase kTypeCases[] = {
    {"sda", "8:0", {{"device/type", "0\n"}}},
    {"sdb", "8:16", {{"removable", "1\n"}, {"ro", "1\n"}}},  // a read-only USB stick: listed
    {"sdc", "8:32", {{"size", "0\n"}}},                      // a card reader without a card: listed
    {"sdd", "8:48", {{"device/type", "1\n"}}},               // tape
    {"sde", "8:64", {{"device/type", "2\n"}}},               // printer
    {"sdf", "8:80", {{"device/type", "3\n"}}},               // processor
    {"sdg", "8:96", {{"device/type", "4\n"}}},               // worm
    {"sr0", "11:0", {{"device/type", "5\n"}, {"removable", "1\n"}}},  // rom
    {"sdh", "8:112", {{"device/type", "6\n"}}},                       // scanner
    {"sdi", "8:128", {{"device/type", "7\n"}}},                       // mo-disk
    {"sdj", "8:144", {{"device/type", "8\n"}}},                       // changer
    {"sdk", "8:160", {{"device/type", "9\n"}}},                       // comm: listed
    {"sdl", "8:176", {{"device/type", "12\n"}}},                      // raid: listed
    {"sdm", "8:192", {{"device/type", "13\n"}}},                      // enclosure: listed
    {"sdn", "8:208", {{"device/type", "127\n"}}},                     // no-lun: listed
    {"sdo", "8:224", {{"device/type", " 99\n"}}},                     // no name, so disk
    {"mmcblk0", "179:0", {{"device/type", "SD\n"}}},                  // no number, so disk
    {"vda", "254:0", {}},
    {"nvme0n1", "259:0", {}},
    {"nvme0c0n1", "259:1", {{"hidden", "1\n"}}},  // a path of a multipath namespace
    {"zram0", "253:0", {{"size", "0\n"}}},        // not initialised: listed all the same
    {"ram0", "1:0", {}},                          // RAM disk
    {"loop0", "7:0", {{"size", "0\n"}}},          // unbound loop device
    {"loop1", "7:1", {{"loop/backing_file", "/var/lib/image\n"}}},
    {"md1", "9:1", {{"md/level", "RAID5\n"}}},              // raid5: listed
    {"md2", "9:2", {{"md/level", "\n"}, {"size", "0\n"}}},  // empty level: md, listed
    {"md3", "9:3", {}},                                     // no md/level: md, listed
    {"dm-2", "252:2", {{"dm/name", "mpatha\n"}, {"dm/uuid", "mpath-3600a0b8\n"}}},
    {"dm-3", "252:3", {{"dm/name", "bare\n"}}},  // no uuid: dm, listed
    {"dm-4", "252:4", {{"dm/name", "mpatha1\n"}, {"dm/uuid", "part1-mpath-3600a0b8\n"}}},  // part
    {"dm-5", "252:5", {{"dm/name", "crypt\n"}, {"dm/uuid", "CRYPT-LUKS2-0af1-crypt\n"}}},
    {"dm-8", "252:8", {{"dm/name", "odd\n"}, {"dm/uuid", "One Two-x\n"}}},  // type "one two"
    {"dm-9", "252:9", {{"dm/name", "odder\n"}, {"dm/uuid", "-x\n"}}},  // type "": too few fields
    {"dm-10", "252:10", {{"dm/name", "two words\n"}}},                 // the name takes two fields
    {"dm-11", "252:11", {{"dm/name", "tab\tbed\n"}}},  // shown as tab\x09bed: one field, listed
    {"dm-12", "252:12", {{"dm/name", "c\n"}, {"dm/uuid", "CR\rYPT-x\n"}}},  // cr\x0dypt: listed
    {"cciss!c0d0", "104:0", {}},
    {"sdp", "8:256", {}},    // glibc's dev_t puts it after 259:0
    {"vdb", "254:300", {}},  // and this after 8:256
};

TEST(WholeDisksTest, TypesVisibilityAndOrder) {
  FakeHost host;
  for (const TypeCase& c : kTypeCases) host.disk(c.name, c.dev, c.attributes);
  expectChoice(host,
               "8:0 8:16 8:32 8:160 8:176 8:192 8:208 8:224 9:1 9:2 9:3 104:0 179:0 252:2 252:3 "
               "252:5 252:8 252:11 252:12 253:0 254:0 259:0 8:256 254:300");
}

TEST(WholeDisksTest, StackedDevicesAndPartitionsStayBelow) {
  FakeHost host;
  // md0 mirrors sdb and sdc, LVM on it; sdd carries a swap partition and LUKS on another.
  host.disk("sdb", "8:16");
  host.disk("sdc", "8:32");
  host.disk("md0", "9:0", {{"md/level", "raid1\n"}});
  host.stack("md0", "sdb");
  host.stack("md0", "sdc");
  host.disk("dm-0", "253:0", {{"dm/name", "vg-root\n"}, {"dm/uuid", "LVM-abc\n"}});
  host.stack("dm-0", "md0");
  host.disk("sdd", "8:48");
  host.partition("sdd", "sdd1", "8:49");
  host.partition("sdd", "sdd2", "8:50");
  host.disk("dm-1", "253:1", {{"dm/name", "luks-1\n"}, {"dm/uuid", "CRYPT-LUKS2-1-luks-1\n"}});
  host.stack("dm-1", "sdd/sdd2");
  host.swap("/dev/sdd1                               partition\t1020\t\t0\t\t-2");
  // LVM straight on a whole disk.
  host.disk("sde", "8:64");
  host.disk("dm-4", "253:4", {{"dm/name", "vg2-data\n"}, {"dm/uuid", "LVM-def\n"}});
  host.stack("dm-4", "sde");
  // A device-mapper device on another one, both bare: only the lower one is at the top.
  host.disk("dm-2", "253:2", {{"dm/name", "zero\n"}});
  host.disk("dm-3", "253:3", {{"dm/name", "on-zero\n"}});
  host.stack("dm-3", "dm-2");
  expectChoice(host, "8:16 8:32 8:48 8:64 253:2");
}

TEST(WholeDisksTest, SwapAreasByTheirNodes) {
  FakeHost host;
  host.disk("zram0", "253:0");
  host.disk("zram1", "253:1");
  host.disk("zram2", "253:2");
  host.disk("cciss!c0d1", "104:16");
  host.disk("dm-6", "252:6", {{"dm/name", "vg-swap\n"}, {"dm/uuid", "LVM-x\n"}});
  // A type of two fields puts the second where the mount point is read: listed though swap.
  host.disk("dm-8", "252:8", {{"dm/name", "odd\n"}, {"dm/uuid", "One Two-x\n"}});
  host.disk("vda", "254:0");
  host.swap("/dev/zram1                              partition\t4096\t\t0\t\t100");
  host.swap("/dev/cciss/c0d1                         partition\t4096\t\t0\t\t-2");
  host.swap("/dev/mapper/vg-swap                     partition\t4096\t\t0\t\t-3");
  host.swap("/dev/mapper/odd                         partition\t4096\t\t0\t\t-4");
  host.swap("/swapfile                               file\t\t4096\t\t0\t\t-5");
  host.swap("/dev/zram2\\040(deleted)                 partition\t4096\t\t0\t\t-6");
  expectChoice(host, "252:8 253:0 254:0");
}

TEST(WholeDisksTest, DeviceMapperNodes) {
  // lsblk leaves a device-mapper device out when /dev/mapper has no node for its name, and finds
  // its swap area by the kernel's name too, resolving /dev/mapper/NAME (a link to ../dm-N). With
  // a system root it does neither, so only the rules speak here.
  FakeHost host;
  host.disk("dm-0", "253:0", {{"dm/name", "gone\n"}}, false);
  host.disk("dm-1", "253:1", {{"dm/name", "here\n"}});
  host.disk("dm-2", "253:2", {{"dm/name", "\n"}});  // empty name
  host.disk("dm-3", "253:3", {{"dm/name", "vg-swap\n"}});
  host.swap("/dev/dm-3                               partition\t4096\t\t0\t\t-2");
  Result<std::vector<deviceID>> got = WholeDisks(host.paths());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(text(*got), "253:1");
}

TEST(WholeDisksTest, PacketDeviceBelowItsDrive) {
  // pktcdvd0 writes to sr0: lsblk draws it below sr0 when it reads sr0 first; read first, it
  // stays at the top too. lsblk reads the map of this host, so only the rule speaks here.
  FakeHost host;
  host.disk("sr0", "11:0", {{"device/type", "5\n"}});
  host.disk("pktcdvd0", "250:0");
  host.disk("sda", "8:0");
  fs::create_directories(host.root() / "sys/class/pktcdvd");
  WriteFileText(host.root() / "sys/class/pktcdvd/device_map", "pktcdvd0 250:0 11:0\n");
  Result<std::optional<std::vector<DirEntry>>> order = ListDirectory(host.root() / "sys/block");
  ASSERT_TRUE(order && *order);
  bool packetFirst = false;
  for (const DirEntry& e : **order) {
    if (e.name == "sr0") break;
    packetFirst = packetFirst || e.name == "pktcdvd0";
  }
  Result<std::vector<deviceID>> got = WholeDisks(host.paths());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(text(*got), packetFirst ? "8:0" : "8:0 250:0");
}

TEST(WholeDisksTest, NoSysfs) {
  ScopedTempDir dir("whole_disks");
  Result<std::vector<deviceID>> got = WholeDisks({dir.path() + "/sys", "/proc", "/dev"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "open " + dir.path() + "/sys/block: no such file or directory");
}

TEST(WholeDisksTest, SwapAreaLines) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
       "/dev/zram0                              partition\t1020\t\t0\t\t-2\n"
       "/swap\\040file\\011x\\134                    file\t\t4\t\t0\t\t-3\n",
       {"/dev/zram0", "/swap file\tx\\"}},
      {"/dev/sda2 partition 1 0 -1\r\n  \t/dev/sdb2\tpartition 1 0 -1\n\n  # a b c d e\n"
       "/dev/sdc2 partition 1 0 -1\r",
       {"/dev/sda2", "/dev/sdb2", "/dev/sdc2"}},
      {"/gone\\040(deleted) file 1 0 -1\n/x\\04 file 1 0 -1\n/y\\0400 a 1 0 -1\n",
       {"/gone", "/x\\04", "/y 0"}},
      {"/short partition 1 0\nFilename Type Size Used Priority\n /a\\777 x 1 0 -1\n",
       {"Filename", "/a\xFF"}},  // the header is the line with a tab after Filename
      {std::string("/a\0b 1 2 3 4\n/d 1 2 3 4\n/e 1 2 3 4\0x", 36), {"/d", "/e"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseSwapAreas(c.text), c.want);
  }
}

// ---------------------------------------------------------------------------------------------
// This host, against lsblk itself.

// Runs a tool; its output in *out when given.
Status run(const std::vector<std::string>& argv, std::string* out = nullptr) {
  std::string sink;
  std::string* o = out != nullptr ? out : &sink;
  const Command cmd = MakeCommand(argv[0], {argv.begin() + 1, argv.end()});
  if (Status err = RunChild(cmd, o, o)) return Error::Wrap(*o, *err);
  return std::nullopt;
}

// The choice equals lsblk's on this host. Other work on the machine may add or remove a device
// between the two readings, so a difference is looked at again before it counts.
void expectHostAgrees(const std::string& context) {
  SCOPED_TRACE(context);
  std::string got;
  std::string want;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Result<std::vector<deviceID>> mine = WholeDisks();
    ASSERT_TRUE(mine) << mine.error().text();
    std::optional<Result<std::vector<deviceID>>> theirs = lsblkChoice();
    ASSERT_TRUE(theirs.has_value());
    ASSERT_TRUE(*theirs) << theirs->error().text();
    got = text(*mine);
    want = text(**theirs);
    if (got == want) return;
  }
  EXPECT_EQ(got, want);
}

bool chosen(const std::string& dev) {
  Result<std::vector<deviceID>> mine = WholeDisks();
  return mine && (" " + text(*mine) + " ").find(" " + dev + " ") != std::string::npos;
}

std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

class HostDisksTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!MakeCommand("lsblk", {}).lookupFailed) return;
    GTEST_SKIP() << "lsblk is not installed";
  }
  static void needRoot() {
    if (::geteuid() != 0) GTEST_SKIP() << "making block devices needs root";
  }
  // An 8 MiB scratch image in the test's directory.
  std::string image() {
    std::string path = dir_.path() + "/image";
    EXPECT_EQ(run({"truncate", "-s", "8M", path}), std::nullopt);
    return path;
  }
  // A loop device bound to the image (with flags such as "-r"); empty when none could be.
  static std::string attachLoop(const std::string& image, std::vector<std::string> flags = {}) {
    std::vector<std::string> args{"losetup", "-f", "--show"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back(image);
    std::string loop;
    EXPECT_EQ(run(args, &loop), std::nullopt) << loop;
    return firstLine(loop);
  }

  ScopedTempDir dir_{"whole_disks"};
};

TEST_F(HostDisksTest, ThisHost) { expectHostAgrees("this host as it is"); }

// A zram device made for the test: not initialised (size 0), swap, read-only.
TEST_F(HostDisksTest, Zram) {
  needRoot();
  if (!FileExists("/sys/class/zram-control/hot_add")) GTEST_SKIP() << "no zram";
  // A sandbox may refuse the read that adds a device.
  const std::string id = firstLine(FileText("/sys/class/zram-control/hot_add"));
  if (id.empty()) GTEST_SKIP() << "no zram device can be added here";
  const std::string name = "zram" + id;
  const std::string node = "/dev/" + name;
  struct Cleanup {
    std::string id, node;
    ~Cleanup() {
      (void)run({"swapoff", node});
      WriteFileText("/sys/class/zram-control/hot_remove", id);
    }
  } cleanup{id, node};
  const std::string dev = firstLine(FileText("/sys/block/" + name + "/dev"));

  expectHostAgrees("zram of size 0");
  EXPECT_TRUE(chosen(dev));

  WriteFileText("/sys/block/" + name + "/disksize", "4M");
  ASSERT_EQ(run({"mkswap", node}), std::nullopt);
  ASSERT_EQ(run({"swapon", node}), std::nullopt);
  expectHostAgrees("zram as swap");
  EXPECT_FALSE(chosen(dev));
  ASSERT_EQ(run({"swapoff", node}), std::nullopt);

  ASSERT_EQ(run({"blockdev", "--setro", node}), std::nullopt);
  expectHostAgrees("read-only zram");
  EXPECT_TRUE(chosen(dev));
}

// A loop device over a scratch file, with a partition that is swap, and one bound read-only.
TEST_F(HostDisksTest, LoopWithPartition) {
  needRoot();
  const std::string img = image();
  const std::string loop = attachLoop(img);
  ASSERT_FALSE(loop.empty());
  std::string readOnly;
  struct Cleanup {
    const std::string& loop;
    const std::string& readOnly;
    ~Cleanup() {
      (void)run({"swapoff", loop + "p1"});
      (void)run({"delpart", loop, "1"});
      (void)run({"losetup", "-d", loop});
      if (!readOnly.empty()) (void)run({"losetup", "-d", readOnly});
    }
  } cleanup{loop, readOnly};
  expectHostAgrees("a bound loop device");

  ASSERT_EQ(run({"addpart", loop, "1", "2048", "8192"}), std::nullopt);
  ASSERT_EQ(run({"mkswap", loop + "p1"}), std::nullopt);
  ASSERT_EQ(run({"swapon", loop + "p1"}), std::nullopt);
  expectHostAgrees("a loop device with a swap partition");

  readOnly = attachLoop(img, {"-r"});
  ASSERT_FALSE(readOnly.empty());
  expectHostAgrees("a read-only loop device");
}

// Device-mapper devices over a loop device (LVM-like) and one without a table, where the kernel
// has device-mapper.
TEST_F(HostDisksTest, DeviceMapper) {
  needRoot();
  if (MakeCommand("dmsetup", {}).lookupFailed || !FileExists("/dev/mapper/control"))
    GTEST_SKIP() << "no device-mapper";
  const std::string loop = attachLoop(image());
  ASSERT_FALSE(loop.empty());
  const std::string tag = "kadence-test-" + std::to_string(::getpid());
  struct Cleanup {
    const std::string& loop;
    const std::string& tag;
    ~Cleanup() {
      (void)run({"dmsetup", "remove", tag + "-lv"});
      (void)run({"dmsetup", "remove", tag + "-empty"});
      (void)run({"losetup", "-d", loop});
    }
  } cleanup{loop, tag};
  ASSERT_EQ(run({"dmsetup", "create", tag + "-lv", "--uuid", "LVM-" + tag, "--table",
                 "0 16384 linear " + loop + " 0"}),
            std::nullopt);
  expectHostAgrees("LVM-like volume on a loop device");
  ASSERT_EQ(run({"dmsetup", "create", tag + "-empty", "--notable"}), std::nullopt);
  expectHostAgrees("device-mapper device without a table");
}

// RAM disks (major 1), where the kernel can load them.
TEST_F(HostDisksTest, RamDisk) {
  needRoot();
  const bool loaded = FileExists("/sys/module/brd");
  if (!loaded && run({"modprobe", "brd", "rd_nr=1", "rd_size=1024"}))
    GTEST_SKIP() << "no RAM disk module";
  struct Cleanup {
    bool loaded;
    ~Cleanup() {
      if (!loaded) (void)run({"rmmod", "brd"});
    }
  } cleanup{loaded};
  expectHostAgrees("with RAM disks");
}

}  // namespace
}  // namespace kadence
