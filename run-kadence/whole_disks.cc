// Whole disks of the host from sysfs: the devices at the top of lsblk's tree, of a type to
// throttle, not swap, in lsblk's order. Starting lsblk cost more than all the rest of a run's
// start-up on the unified-cgroup and systemd paths; these reads cost a few dozen system calls.
#include "run-kadence/whole_disks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>

#include "utils/dir.h"
#include "utils/fd.h"
#include "utils/fs.h"
#include "utils/lines.h"
#include "utils/text.h"

namespace kadence {
namespace {

// lsblk leaves RAM disks out unless asked for every device.
constexpr int64_t kRamDiskMajor = 1;

// lsblk reads at most this much of an attribute (BUFSIZ less the terminating zero).
constexpr size_t kMaxAttribute = 8191;

// lsblk reads a device-mapper name with fgets into a buffer of this size, /dev/mapper/ left out
// of its 256 bytes.
constexpr size_t kMapperNameBuffer = 256 - sizeof "/dev/mapper";

// lsblk's names of the SCSI peripheral device types in device/type; other numbers have none.
struct ScsiType {
  int64_t number;
  std::string_view name;
};
constexpr ScsiType kScsiTypes[] = {
    {0x00, "disk"}, {0x01, "tape"},      {0x02, "printer"}, {0x03, "processor"}, {0x04, "worm"},
    {0x05, "rom"},  {0x06, "scanner"},   {0x07, "mo-disk"}, {0x08, "changer"},   {0x09, "comm"},
    {0x0c, "raid"}, {0x0d, "enclosure"}, {0x0e, "rbc"},     {0x11, "osd"},       {0x7f, "no-lun"},
};

std::string_view scsiTypeName(int64_t number) {
  for (const ScsiType& t : kScsiTypes)
    if (t.number == number) return t.name;
  return "";
}

// The first kMaxAttribute bytes of a file; nothing when it cannot be opened or read.
std::optional<std::string> readAttribute(const std::string& path) {
  UniqueFd fd(RetryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd.valid()) return std::nullopt;
  // Read into the stack, not into a string of the whole size: that would be zero-filled on the
  // heap for every attribute, most of which are a few bytes long.
  char buf[kMaxAttribute];
  size_t have = 0;
  while (have < sizeof buf) {
    const ssize_t n = RetryOnEintr([&] { return ::read(fd.get(), buf + have, sizeof buf - have); });
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  return std::string(buf, have);
}

// An attribute as lsblk reads it for a text: one trailing newline dropped; an empty text counts
// as none.
std::optional<std::string> readText(const std::string& path) {
  std::optional<std::string> text = readAttribute(path);
  if (text && !text->empty() && text->back() == '\n') text->pop_back();
  if (text && text->empty()) return std::nullopt;
  return text;
}

bool isCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The fields of a text as the listing shows it: lsblk prints control characters as "\xNN"
// escapes, which split no field; spaces it prints as they are.
std::vector<std::string> shownFields(std::string_view text) {
  std::string shown(text);
  for (size_t i = 0; i < shown.size(); ++i) {
    const auto c = static_cast<unsigned char>(shown[i]);
    if (c < 0x20 || c == 0x7f) shown[i] = 'x';
    // C1 controls, U+0080 to U+009F in UTF-8.
    const bool c1 = c == 0xc2 && i + 1 < shown.size() &&
                    static_cast<unsigned char>(shown[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(shown[i + 1]) <= 0x9f;
    if (c1) shown.replace(i, 2, "xx");
  }
  std::vector<std::string> fields;
  for (std::string_view f : SplitFields(shown)) fields.emplace_back(f);
  return fields;
}

// scanf's "%d" at the front of *s: white space, an optional sign, decimal digits; the value must
// fit an int. Advances past it.
std::optional<int64_t> scanInt(std::string_view* s) {
  size_t i = 0;
  while (i < s->size() && isCSpace((*s)[i])) ++i;
  bool negative = false;
  if (i < s->size() && ((*s)[i] == '+' || (*s)[i] == '-')) negative = (*s)[i++] == '-';
  const size_t digits = i;
  int64_t v = 0;
  for (; i < s->size() && (*s)[i] >= '0' && (*s)[i] <= '9'; ++i) {
    v = v * 10 + ((*s)[i] - '0');
    if (v > int64_t{INT32_MAX} + 1) return std::nullopt;
  }
  if (i == digits) return std::nullopt;
  if (negative) v = -v;
  if (v > INT32_MAX) return std::nullopt;
  s->remove_prefix(i);
  return v;
}

// The number an attribute starts with, read as "%d".
std::optional<int64_t> readInt(const std::string& path) {
  const std::optional<std::string> text = readAttribute(path);
  if (!text) return std::nullopt;
  std::string_view s = *text;
  return scanInt(&s);
}

// "%d:%d" at the front of s, each number taken as unsigned as lsblk takes them.
std::optional<deviceID> scanDeviceNumber(std::string_view s) {
  const std::optional<int64_t> major = scanInt(&s);
  if (!major || s.empty() || s.front() != ':') return std::nullopt;
  s.remove_prefix(1);
  const std::optional<int64_t> minor = scanInt(&s);
  if (!minor) return std::nullopt;
  return deviceID{static_cast<uint32_t>(*major), static_cast<uint32_t>(*minor)};
}

// glibc's dev_t for a major and minor number: lsblk sorts its lines by this value.
uint64_t devT(const deviceID& d) {
  const auto major = static_cast<uint64_t>(d.Major);
  const auto minor = static_cast<uint64_t>(d.Minor);
  return ((major & 0xfffff000) << 32) | ((major & 0x00000fff) << 8) | ((minor & 0xffffff00) << 12) |
         (minor & 0x000000ff);
}

// The packet devices of pktcdvd's device_map ("pktcdvd0 252:0 11:0"): each with the device it
// writes to.
struct PacketMapping {
  deviceID packet;
  deviceID target;
};

std::vector<PacketMapping> readPacketMappings(const std::string& sys) {
  std::vector<PacketMapping> out;
  const std::optional<std::string> map = readAttribute(sys + "/class/pktcdvd/device_map");
  if (!map) return out;
  std::string_view rest = *map;
  while (!rest.empty()) {
    const size_t eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
    const std::vector<std::string_view> f = SplitFields(line);
    if (f.size() < 3) continue;
    const std::optional<deviceID> packet = scanDeviceNumber(f[1]);
    const std::optional<deviceID> target = scanDeviceNumber(f[2]);
    if (packet && target) out.push_back({*packet, *target});
  }
  return out;
}

struct Disk {
  deviceID id;
  std::string node;        // /dev/NAME, or /dev/mapper/NAME for a device-mapper device
  std::string kernelNode;  // /dev/NAME
  // False when a second field of the type stands where the listing's mount point is read.
  bool mountPointRead = true;
};

}  // namespace

std::vector<std::string> parseSwapAreas(std::string_view swaps) {
  std::vector<std::string> areas;
  constexpr std::string_view kDeleted = " (deleted)";
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!swaps.empty()) {
    const size_t eol = swaps.find('\n');
    std::string_view line = swaps.substr(0, eol);
    swaps.remove_prefix(eol == std::string_view::npos ? swaps.size() : eol + 1);
    // Lines are read as C strings: a zero byte ends the last line and spoils any other.
    if (const size_t zero = line.find('\0'); zero != std::string_view::npos) {
      if (eol != std::string_view::npos) continue;
      line = line.substr(0, zero);
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> fields;
    for (size_t i = 0; i < line.size();) {
      if (blank(line[i])) {
        ++i;
        continue;
      }
      const size_t start = i;
      while (i < line.size() && !blank(line[i])) ++i;
      fields.push_back(line.substr(start, i - start));
    }
    // Blank lines, comments and the header are no areas, nor lines short of the five fields.
    if (fields.empty() || fields[0].front() == '#') continue;
    if (line.substr(line.find_first_not_of(" \t")).starts_with("Filename\t")) continue;
    if (fields.size() < 5) continue;
    std::string path;
    const std::string_view field = fields[0];
    for (size_t i = 0; i < field.size(); ++i) {
      const auto octal = [&](size_t k) { return field[k] >= '0' && field[k] <= '7'; };
      if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) &&
          octal(i + 3)) {
        path.push_back(static_cast<char>(64 * (field[i + 1] - '0') + 8 * (field[i + 2] - '0') +
                                         (field[i + 3] - '0')));
        i += 3;
        continue;
      }
      path.push_back(field[i]);
    }
    if (std::string_view(path).ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    areas.push_back(std::move(path));
  }
  return areas;
}

Result<std::vector<deviceID>> WholeDisks(const DiskPaths& paths) {
  const std::string blockDir = paths.sys + "/block";
  Result<std::optional<std::vector<DirEntry>>> entries = ListDirectory(blockDir);
  if (!entries) return entries.error();
  if (!*entries) return PathError("open", blockDir, ENOENT);

  std::optional<std::vector<PacketMapping>> packets;
  std::vector<Disk> disks;
  // In lsblk's reading order, which the packet devices depend on; sorted at the end.
  for (const DirEntry& e : **entries) {
    const std::string& name = e.name;
    // A loop device's type is loop: never a disk to throttle, whatever else it is.
    if (name.starts_with("loop")) continue;
    const std::string dir = blockDir + "/" + name;
    const std::optional<std::string> devText = readAttribute(dir + "/dev");
    if (!devText) continue;
    const std::optional<deviceID> id = scanDeviceNumber(*devText);
    if (!id || devT(*id) == 0 || id->Major == kRamDiskMajor) continue;
    // A device on other devices is drawn below them.
    Result<std::optional<std::vector<DirEntry>>> slaves = ListDirectory(dir + "/slaves");
    if (slaves && *slaves && !(*slaves)->empty()) continue;
    const std::optional<int64_t> hidden = readInt(dir + "/hidden");
    if (hidden && *hidden != 0) continue;

    std::string kernelNode = "/dev/" + name;
    std::replace(kernelNode.begin(), kernelNode.end(), '!', '/');
    Disk disk{*id, kernelNode, kernelNode};
    const bool mapped = name.starts_with("dm-");
    std::optional<std::string> dmName;
    if (mapped) {
      // lsblk takes the node from the name's first line less its last byte (the newline), and
      // leaves the device out when that is empty or the node is missing.
      dmName = readAttribute(dir + "/dm/name");
      if (!dmName) continue;
      std::string_view line = *dmName;
      line = line.substr(0, std::min(line.find('\n'), line.size() - 1) + 1);
      line = line.substr(0, kMapperNameBuffer - 1);
      line = line.substr(0, line.find('\0'));
      if (line.size() <= 1) continue;
      disk.node = "/dev/mapper/" + std::string(line.substr(0, line.size() - 1));
      if (!FileExists(paths.dev + disk.node.substr(4))) continue;
    }

    // lsblk draws a packet device below the device it writes to when it reads that device
    // first; one read after it stays at the top as well.
    if (!packets) packets = readPacketMappings(paths.sys);
    for (const PacketMapping& m : *packets)
      if (m.target == *id) std::erase_if(disks, [&](const Disk& d) { return d.id == m.packet; });

    std::string type;
    if (mapped) {
      // The listing shows the whole name: one of several fields reads as no device number.
      if (dmName->ends_with('\n')) dmName->pop_back();
      if (shownFields(*dmName).size() != 1) continue;
      // The owner's prefix of the uuid: LVM-..., CRYPT-..., mpath-..., part1-... (kpartx).
      if (const std::optional<std::string> uuid = readText(dir + "/dm/uuid")) {
        type = uuid->substr(0, uuid->find('-'));
        if (ToLower(std::string_view(type).substr(0, 4)) == "part") type.resize(4);
      } else {
        type = "dm";
      }
    } else if (name.starts_with("md")) {
      type = readText(dir + "/md/level").value_or("md");
    } else {
      const std::optional<int64_t> scsi = readInt(dir + "/device/type");
      type = scsi ? scsiTypeName(*scsi) : "";
      if (type.empty()) type = "disk";
    }

    // The listing's line is NAME MAJ:MIN TYPE [MOUNTPOINT], read field by field: an empty type
    // (a uuid starting with "-") leaves too few fields, and a type of several fields puts its
    // second, in lower case so never "[SWAP]", where the mount point is read.
    const std::vector<std::string> typeFields = shownFields(ToLower(type));
    if (typeFields.empty() || IsExcludedDiskType(typeFields[0])) continue;
    disk.mountPointRead = typeFields.size() == 1;
    disks.push_back(std::move(disk));
  }

  std::stable_sort(disks.begin(), disks.end(),
                   [](const Disk& a, const Disk& b) { return devT(a.id) < devT(b.id); });
  std::optional<std::vector<std::string>> swaps;
  std::vector<deviceID> out;
  for (const Disk& d : disks) {
    if (d.mountPointRead) {
      // A swap area cannot be mounted too (both claim the device for themselves), so lsblk's
      // mount point of a swap area always comes from /proc/swaps.
      if (!swaps) {
        Result<std::string> text = ReadFile(paths.proc + "/swaps");
        swaps = text ? parseSwapAreas(*text) : std::vector<std::string>();
      }
      const auto isNode = [&](const std::string& area) {
        return area == d.node || area == d.kernelNode;
      };
      if (std::find_if(swaps->begin(), swaps->end(), isNode) != swaps->end()) continue;
    }
    out.push_back(d.id);
  }
  return out;
}

}  // namespace kadence
