// Whole disks of the host: runs lsblk and keeps the top-level, non-excluded, non-swap entries.
#include "run-kadence/block_devices.h"

#include <charconv>
#include <optional>

#include "run-kadence/exec.h"
#include "utils/lines.h"
#include "utils/text.h"

namespace kadence {
namespace {

// Stacked devices (partitions, LVM volumes, ...) are drawn below their disk with one of these.
constexpr std::string_view kTreeBranches[] = {
    "\xE2\x94\x9C\xE2\x94\x80",  // ├─
    "\xE2\x94\x94\xE2\x94\x80",  // └─
    "|-",
    "`-",
};

// Types that are no disk to throttle.
constexpr std::string_view kExcludedTypes[] = {
    "loop", "part", "tape", "printer", "rom", "worm", "processor", "scanner", "mo-disk", "changer",
};

Result<std::string> runLsblk() {
  const Command cmd = MakeCommand("lsblk", {"-n", "-o", "NAME,MAJ:MIN,TYPE,MOUNTPOINT"});
  // One buffer for both streams: warnings stay in place among the listing's lines.
  std::string out;
  if (Status err = RunChild(cmd, &out, &out)) return *err;
  return out;
}

// Reads an optionally signed decimal int64 at the front of *s and advances past it.
std::optional<int64_t> scanInt(std::string_view* s) {
  size_t i = 0;
  if (i < s->size() && ((*s)[i] == '+' || (*s)[i] == '-')) ++i;
  const size_t digits = i;
  while (i < s->size() && (*s)[i] >= '0' && (*s)[i] <= '9') ++i;
  if (i == digits) return std::nullopt;
  // from_chars takes "-" but not "+"; the digits alone carry the value for "+".
  const char* first = s->data() + ((*s)[0] == '+' ? 1 : 0);
  int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(first, s->data() + i, v);
  if (ec != std::errc() || ptr != s->data() + i) return std::nullopt;
  s->remove_prefix(i);
  return v;
}

// "MAJ:MIN" with anything after the minor number ignored.
std::optional<deviceID> scanDevice(std::string_view s) {
  const std::optional<int64_t> major = scanInt(&s);
  if (!major || s.empty() || s.front() != ':') return std::nullopt;
  s.remove_prefix(1);
  const std::optional<int64_t> minor = scanInt(&s);
  if (!minor) return std::nullopt;
  return deviceID{*major, *minor};
}

bool isTreeBranch(std::string_view name) {
  for (std::string_view prefix : kTreeBranches)
    if (name.substr(0, prefix.size()) == prefix) return true;
  return false;
}

}  // namespace

std::function<Result<std::string>()> lsblk = runLsblk;

bool IsExcludedDiskType(std::string_view type) {
  for (std::string_view t : kExcludedTypes)
    if (type == t) return true;
  return false;
}

std::string DeviceNumber(const deviceID& d) {
  return std::to_string(d.Major) + ":" + std::to_string(d.Minor);
}

Result<std::vector<deviceID>> blockDevices() {
  Result<std::string> listing = lsblk();
  if (!listing) return listing.error();
  return parseBlockDevices(*listing);
}

Result<std::vector<deviceID>> parseBlockDevices(std::string_view listing) {
  std::vector<deviceID> devices;
  StringReader source{std::string(listing)};
  LineReader lines(source);
  std::string_view line;
  while (lines.Next(&line)) {
    const std::vector<std::string_view> f = SplitFields(line);
    if (f.size() < 3 || isTreeBranch(f[0]) || IsExcludedDiskType(f[2])) continue;
    if (f.size() >= 4 && f[3] == "[SWAP]") continue;
    if (std::optional<deviceID> dev = scanDevice(f[1])) devices.push_back(*dev);
  }
  if (lines.err()) return *lines.err();
  return devices;
}

}  // namespace kadence
