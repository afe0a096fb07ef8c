// Whole disks of the host, read from sysfs: the choice the lsblk listing gives, without a child
// process.
#ifndef KADENCE_RUN_KADENCE_WHOLE_DISKS_H_
#define KADENCE_RUN_KADENCE_WHOLE_DISKS_H_

#include <string>
#include <string_view>
#include <vector>

#include "run-kadence/block_devices.h"
#include "utils/error.h"

namespace kadence {

/// Where the disks are read from; tests point the three trees into a scratch directory.
struct DiskPaths {
  std::string sys = "/sys";
  std::string proc = "/proc";
  std::string dev = "/dev";
};

/// The whole disks to throttle: the devices that `lsblk -n -o NAME,MAJ:MIN,TYPE,MOUNTPOINT`
/// (util-linux 2.38) lists at the top of its tree, less those of a type parseBlockDevices
/// excludes and the swap areas, in the listing's order: the result parseBlockDevices gives for
/// that listing. The rules are lsblk's own:
/// - the devices are the entries of /sys/block; a device with entries in its slaves/ directory
///   (a device-mapper or md device on other devices) is drawn below those, as partitions are
///   below their disk, so neither is at the top;
/// - left out as lsblk leaves them out: major 1 (RAM disks), a device whose `hidden` reads
///   non-zero, a device-mapper device without a dm/name or without /dev/mapper/NAME; devices of
///   size 0 are listed (lsblk hides only unbound loop devices, whose type is excluded anyway);
/// - the type: device-mapper devices by their dm/uuid prefix ("LVM-..." lvm, "CRYPT-..." crypt,
///   "part..." part; "dm" without one), md devices by md/level ("md" without one), loop devices
///   "loop", others by the SCSI peripheral type in device/type (1 to 8: tape, printer,
///   processor, worm, rom, scanner, mo-disk, changer), "disk" without one; lower case; an empty
///   attribute counts as none;
/// - swap: the device's node (/dev/NAME, /dev/mapper/NAME) is an area in /proc/swaps;
/// - the line is read field by field as parseBlockDevices reads it: a device-mapper name that
///   shows as several fields reads as no disk, an empty type (a uuid starting with "-") leaves
///   too few fields, and a type of several fields stands where the mount point is read, so that
///   device is no swap;
/// - a device a pktcdvd device_map line maps a packet device onto takes that packet device below
///   it when lsblk reads it before the packet device;
/// - the order: device numbers ascending as glibc's makedev encodes them (so 9:0 comes before
///   8:256).
/// Fails only when /sys/block cannot be read; an attribute that cannot be read counts as absent.
Result<std::vector<deviceID>> WholeDisks(const DiskPaths& paths = DiskPaths());

/// The swap areas' paths in /proc/swaps text, in order, as lsblk reads them: the first of the
/// blank-separated fields of each line of five fields or more, less the "Filename\t" header and
/// '#' lines, with "\ooo" octal escapes decoded and a " (deleted)" suffix dropped. A CR before
/// the line's end is dropped; a zero byte ends the last line and drops any other.
std::vector<std::string> parseSwapAreas(std::string_view swaps);

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_WHOLE_DISKS_H_
