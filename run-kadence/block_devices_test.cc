// Tests of the lsblk listing rules, through the replaceable lsblk value: no tool runs.
#include "run-kadence/block_devices.h"

#include <gtest/gtest.h>

#include <optional>

#include "tests/support/scoped_override.h"

namespace kadence {
namespace {

// Runs blockDevices on a fixed listing.
Result<std::vector<deviceID>> devicesOf(const std::string& listing) {
  // The override lives until this function returns, so blockDevices runs its real error check and
  // parser on the given text.
  ScopedOverride<std::function<Result<std::string>()>> fake(
      lsblk, [listing] { return Result<std::string>(listing); });
  return blockDevices();
}

// One listing line and the single device it must yield; each case is parsed as a listing of its
// own.
struct LineCase {
  const char* line;
  std::optional<deviceID> want;  // nothing: the line is dropped
};

// The device column is read as plain decimal and as far as it makes sense. "08:010" gives 8:10,
// not an octal value, and "8:48x" gives 8:48 because scanDevice ignores what follows the minor
// number. "0x8:1" is dropped: scanInt stops after the 0, and the next character is "x" instead of
// ":". Numbers beyond int64 drop the line instead of wrapping. Type names and "[SWAP]" must match
// exactly, case included.
const LineCase kLineCases[] = {
    {"sda 8:0 disk", deviceID{8, 0}},
    {"\xE2\x94\x9C\xE2\x94\x80sda1 8:1 part /boot", std::nullopt},  // ├─
    {"\xE2\x94\x94\xE2\x94\x80sda2 8:2 disk", std::nullopt},        // └─, type not excluded
    {"|-sda3 8:3 disk", std::nullopt},
    {"`-sda2 8:2 part", std::nullopt},
    {"`-sda4 8:4 disk", std::nullopt},
    {"sr0 11:0 rom", std::nullopt},
    {"loop0 7:0 loop /snap/core", std::nullopt},
    {"st0 9:0 tape", std::nullopt},
    {"lp 6:0 printer", std::nullopt},
    {"w 1:1 worm", std::nullopt},
    {"cpu 1:2 processor", std::nullopt},
    {"sc 1:3 scanner", std::nullopt},
    {"mo 1:4 mo-disk", std::nullopt},
    {"ch 1:5 changer", std::nullopt},
    {"zram0 252:0 disk [SWAP]", std::nullopt},
    {"zram1 252:1 disk [swap]", deviceID{252, 1}},
    {"zram2 252:2 disk [SWAP]x", deviceID{252, 2}},
    {"vdb 252:16 disk /data", deviceID{252, 16}},
    {"nvme0n1 259:0 disk", deviceID{259, 0}},
    {"sdb 8:16", std::nullopt},
    {"sdc x:y disk", std::nullopt},
    {"sdd 8:48x disk", deviceID{8, 48}},
    {"sde 8 disk", std::nullopt},
    {"sdf 08:010 disk", deviceID{8, 10}},
    {"Disk 8:0 DISK", deviceID{8, 0}},
    {"Loop 7:9 Loop", deviceID{7, 9}},
    {"sdg 8:: disk", std::nullopt},
    {"sdh :8 disk", std::nullopt},
    {"sdi 8: disk", std::nullopt},
    {"sdj +8:-1 disk", deviceID{8, -1}},
    {"sdk -8:+1 disk", deviceID{-8, 1}},
    {"sdl +-8:1 disk", std::nullopt},
    {"sdm 0x8:1 disk", std::nullopt},
    {"sdn 9223372036854775807:-9223372036854775808 disk", deviceID{INT64_MAX, INT64_MIN}},
    {"sdo 9223372036854775808:0 disk", std::nullopt},
    {"sdp 1:99999999999999999999 disk", std::nullopt},
    {"sdq 8:64:3 disk", deviceID{8, 64}},
    {"\t sdr \t 8:80 \t disk \t", deviceID{8, 80}},
    {"sds\xC2\xA0"
     "8:96\xE2\x80\x83"
     "disk",
     deviceID{8, 96}},  // NBSP, EM SPACE
    {"sdt 8:112 disk\r", deviceID{8, 112}},
    {"\xE2\x94\x82 \xE2\x94\x94\xE2\x94\x80vg-root 253:0 lvm", std::nullopt},  // │ └─
    {"  \xE2\x94\x94\xE2\x94\x80vg-swap 253:1 lvm", std::nullopt},
    {"", std::nullopt},
    {"lsblk: dm-0: failed to get device path", std::nullopt},
};

TEST(BlockDevicesTest, LineRules) {
  for (const LineCase& c : kLineCases) {
    // All cases share the assertions below, so the trace tells which line failed.
    SCOPED_TRACE(c.line);
    Result<std::vector<deviceID>> got = devicesOf(c.line);
    // Must be an ASSERT: *got may only be read after success.
    ASSERT_TRUE(got) << got.error().text();
    if (c.want) {
      // Comparing the whole vector also catches a surplus device.
      EXPECT_EQ(*got, std::vector<deviceID>{*c.want});
    } else {
      // A dropped line still means success with an empty list, not an error.
      EXPECT_TRUE(got->empty());
    }
  }
}

TEST(BlockDevicesTest, TreeWithWarningsKeepsDisksInOrderWithDuplicates) {
  // The second warning splits into "lsblk:", "8:32:", "odd" and "warning". Its second field scans
  // as 8:32 and "odd" is no excluded type, so it counts as a device. The first warning has "sdz:"
  // there and is dropped.
  const char listing[] =
      "lsblk: sdz: unknown device\n"
      "lsblk: 8:32: odd warning\n"  // a warning is a line like any other
      "sda      8:0    disk \r\n"
      "\xE2\x94\x9C\xE2\x94\x80sda1   8:1    part /boot\n"
      "\xE2\x94\x94\xE2\x94\x80sda2   8:2    part \n"
      "  \xE2\x94\x94\xE2\x94\x80vg-root 253:0 lvm  /\n"
      "sr0     11:0    rom  \n"
      "zram0  252:0    disk [SWAP]\n"
      "vda    254:0    disk /\n"
      "sda      8:0    disk";  // the last line has no line feed
  Result<std::vector<deviceID>> got = devicesOf(listing);
  ASSERT_TRUE(got) << got.error().text();
  // 8:0 appears twice because the parser neither sorts nor merges.
  EXPECT_EQ(*got, (std::vector<deviceID>{{8, 32}, {8, 0}, {254, 0}, {8, 0}}));
}

TEST(BlockDevicesTest, EmptyListingGivesNoDevices) {
  Result<std::vector<deviceID>> got = devicesOf("");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->empty());
}

TEST(BlockDevicesTest, OverLongLineFailsAndDiscardsTheList) {
  const std::string limit(65535, 'x');
  // The prefix "sda 8:0 disk " is 13 bytes, so cutting 13 from the filler makes a line of exactly
  // 65535 bytes, the longest one accepted here.
  Result<std::vector<deviceID>> ok = devicesOf("sda 8:0 disk " + limit.substr(13) + "\n");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, (std::vector<deviceID>{{8, 0}}));

  // One byte more, 65536, fails the reader. The sda line parsed before it is lost too, since
  // parseBlockDevices returns the error in place of the list.
  Result<std::vector<deviceID>> got = devicesOf("sda 8:0 disk\n" + limit + "x\nsdb 8:16 disk\n");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text().find("too long"), std::string::npos) << got.error().text();
}

TEST(BlockDevicesTest, ListingFailureIsReturnedUnchanged) {
  // The fake fails before there is any text, so this covers the early return in blockDevices.
  ScopedOverride<std::function<Result<std::string>()>> fake(
      lsblk, [] { return Result<std::string>(Error("exit status 3")); });
  Result<std::vector<deviceID>> got = blockDevices();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "exit status 3");
}

}  // namespace
}  // namespace kadence
