// Whole disks of the host, from the lsblk listing.
#ifndef KADENCE_RUN_KADENCE_BLOCK_DEVICES_H_
#define KADENCE_RUN_KADENCE_BLOCK_DEVICES_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace kadence {

struct deviceID {
  int64_t Major = 0;
  int64_t Minor = 0;
  bool operator==(const deviceID&) const = default;
};

/// "MAJ:MIN", as control files and /dev/block name the device.
std::string DeviceNumber(const deviceID& d);

/// The listing's bytes: runs `lsblk -n -o NAME,MAJ:MIN,TYPE,MOUNTPOINT`; tests replace it.
extern std::function<Result<std::string>()> lsblk;

/// True for a device type that is no disk to throttle (loop, part, rom, tape, ...).
bool IsExcludedDiskType(std::string_view type);

/// The top-level, non-excluded, non-swap devices of the listing, in listing order.
Result<std::vector<deviceID>> blockDevices();
/// The parsing half of blockDevices.
Result<std::vector<deviceID>> parseBlockDevices(std::string_view listing);

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_BLOCK_DEVICES_H_
