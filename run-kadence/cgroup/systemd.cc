// The key's slice and the run's scope on hosts where systemd owns the cgroup tree, asked of
// systemd over D-Bus (systemd_calls).
#include "run-kadence/cgroup/systemd.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "run-kadence/cgroup/systemd_calls.h"
#include "run-kadence/path.h"
#include "run-kadence/yield/marks.h"
#include "utils/fs.h"
#include "utils/lines.h"
#include "utils/text.h"

namespace kadence {
namespace {

// systemd's CPU quota is the time allowed in each second.
constexpr int64_t kUsecPerSecond = 1000000;

// True when path is the block device d; false with errno or ENOTBLK otherwise.
bool isDisk(const std::string& path, const deviceID& d) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISBLK(st.st_mode) || static_cast<int64_t>(major(st.st_rdev)) != d.Major ||
      static_cast<int64_t>(minor(st.st_rdev)) != d.Minor) {
    errno = ENOTBLK;
    return false;
  }
  return true;
}

constexpr std::string_view kScopeSuffix = ".scope";

constexpr char kUsersSlice[] = "/user.slice";

// Where systemd puts the service manager of the user uid.
std::string userManagerGroup(const std::string& uid) {
  return std::string(kUsersSlice) + "/user-" + uid + ".slice/user@" + uid + ".service";
}

}  // namespace

Systemd::Systemd(Key key, HostPaths host)
    : Cgroup2(std::move(key), std::move(host), *Key().SlicePath()) {}

Systemd::Systemd(Key key, HostPaths host, const std::string& uid)
    : Cgroup2(std::move(key), std::move(host), userManagerGroup(uid) + *Key().SlicePath()),
      uid_(uid),
      owner_("user@" + uid + ".service"),
      userGroup_(userManagerGroup(uid)) {}

std::vector<Systemd> UserManagers(const HostPaths& host) {
  std::vector<Systemd> found;
  Result<std::vector<std::string>> slices = subdirectories(host.cgroupRoot + kUsersSlice);
  if (!slices) return found;
  constexpr std::string_view kPrefix = "user-";
  constexpr std::string_view kSuffix = ".slice";
  for (const std::string& slice : *slices) {
    if (slice.size() <= kPrefix.size() + kSuffix.size() || slice.rfind(kPrefix, 0) != 0) continue;
    const std::string uid =
        slice.substr(kPrefix.size(), slice.size() - kPrefix.size() - kSuffix.size());
    struct stat st;
    if (::stat((host.cgroupRoot + userManagerGroup(uid) + *Key().SlicePath()).c_str(), &st) != 0)
      continue;
    found.emplace_back(Key(), host, uid);
  }
  return found;
}

// The runtime directory first: one stat, where the tree's checks read files that cgroup2 reads
// again when systemd does not run here.
bool Systemd::Supported() const { return SystemdRunning(host_) && Cgroup2::Supported(); }

// The command is meant to be pasted into a shell: a name with systemd's escapes ("\x20") is
// quoted, or the shell would eat the backslashes and stop another unit.
std::optional<std::string> Systemd::HeldBy(const std::string& path) const {
  std::string unit(LastElement(path));
  if (unit.find('\\') != std::string::npos) unit = "'" + unit + "'";
  if (uid_.empty()) return "systemd owns " + path + ": systemctl stop " + unit;
  // Root reaches a user's own manager by the user's id.
  return owner_ + " owns " + path + ": systemctl --user --machine=" + uid_ + "@ stop " + unit;
}

std::optional<std::string> Systemd::GroupOf(const Key& key) const {
  Result<std::string> path = key.SlicePath();
  if (!path) return std::nullopt;
  return userGroup_ + *path;
}

bool Systemd::IsLeaf(std::string_view name) const {
  return name.size() >= kScopeSuffix.size() &&
         name.substr(name.size() - kScopeSuffix.size()) == kScopeSuffix;
}

Status Systemd::applyLimits(const CpuIntensity& cpu, const IoIntensity& io) const {
  if (SubsliceKey.empty()) return Error("subslice key is empty");
  if (Status err = JoinScope(cpu, io)) return err;
  // A user manager takes the disk rates but holds them only when it was given the io controller.
  if (host_.userManager && unapplied(cpu).io)
    return Error("the caller's service manager has no io controller to limit the disks with");
  return std::nullopt;
}

Unapplied Systemd::unapplied(const CpuIntensity& /*cpu*/) const {
  Result<std::string> slice = SubsliceKey.SlicePath();
  Result<std::string> own = ownGroup("");
  if (SubsliceKey.empty() || !slice || !own) return {true, true};
  // A user manager's slices lie below its own group: the key's slice is where the path holds it.
  const size_t at = own->find(*slice + "/");
  if (at == std::string::npos) return {true, true};
  // A user manager is handed the cpu controller by default, io only when its unit says so.
  Result<std::string> controllers =
      ReadFile(host_.cgroupRoot + own->substr(0, at + slice->size()) + "/cgroup.controllers");
  const std::vector<std::string_view> names =
      controllers ? SplitFields(*controllers) : std::vector<std::string_view>();
  const auto lacks = [&names](std::string_view name) {
    return std::find(names.begin(), names.end(), name) == names.end();
  };
  return {lacks("cpu"), lacks("io")};
}

bool SystemdRunning(const HostPaths& host) {
  // The trailing slash makes only a directory (or a link to one) count.
  if (!appFs.exists(host.systemdRunDir + "/")) return false;
  // The directory alone may be the host's, bind-mounted into a container: that systemd does not
  // run this namespace, and a scope of its would take the command out of the container's group.
  return firstLine(appFs.readFile(host.pid1Comm)) == "systemd";
}

Result<std::string> DiskNode(const deviceID& disk, const HostPaths& host) {
  const std::string link = host.devBlock + "/" + DeviceNumber(disk);
  if (isDisk(link, disk)) return link;
  const std::string uevent = host.sysDevBlock + "/" + DeviceNumber(disk) + "/uevent";
  Result<std::string> content = appFs.readFile(uevent);
  if (!content)
    return Error::Wrap("no device node for disk " + DeviceNumber(disk), content.error());
  StringReader source{std::move(*content)};
  LineReader lines(source);
  std::string_view line;
  while (lines.Next(&line)) {
    if (line.substr(0, 8) != "DEVNAME=") continue;
    const std::string node = host.dev + "/" + std::string(line.substr(8));
    if (!isDisk(node, disk)) break;
    return node;
  }
  return Error("no device node for disk " + DeviceNumber(disk) + " (neither " + link +
               " nor DEVNAME in " + uevent + ")");
}

namespace {

// The device nodes of the disks. A disk that systemd could not find would be skipped there
// without a word; here it is left out and named in *missing, which the other disks' limits
// need not wait for.
Result<std::vector<std::string>> diskNodes(const Result<std::vector<deviceID>>& disks,
                                           const HostPaths& host, Status* missing) {
  if (!disks) return Error::Wrap("could not get block devices", disks.error());
  std::vector<std::string> nodes;
  for (const deviceID& d : *disks) {
    Result<std::string> node = DiskNode(d, host);
    if (node) {
      nodes.push_back(std::move(*node));
    } else if (!*missing) {
      *missing = node.error();
    }
  }
  return nodes;
}

ManagerSockets socketsOf(const HostPaths& host) {
  return {host.userManager, host.managerBus, host.managerSocket};
}

// The key's slice, when systemd has its group.
Result<std::string> existingSlice(const Systemd& manager, const HostPaths& host, const Key& key) {
  Result<std::string> slice = key.SliceUnit();
  std::optional<std::string> path = manager.GroupOf(key);
  if (!slice || !path || !existingUnifiedGroup(host.cgroupRoot, *path, key))
    return Error("no group for key " + key.expanded());
  return slice;
}

}  // namespace

Status Systemd::JoinScope(const CpuIntensity& cpu, const IoIntensity& io) const {
  Result<std::string> slice = SubsliceKey.SliceUnit();
  if (!slice) return slice.error();
  Status missing;
  Result<std::vector<std::string>> nodes = diskNodes(disks(), host_, &missing);
  if (!nodes) return nodes.error();
  SliceLimits limits;
  limits.cpuQuotaUsecPerSecond = static_cast<uint64_t>(cpu.quotaUsec(kUsecPerSecond));
  limits.io = SliceLimits::Io{static_cast<uint64_t>(io.bytesPerSecond),
                              static_cast<uint64_t>(io.opsPerSecond), std::move(*nodes)};
  if (Status err = JoinNewScope(socketsOf(host_), *slice, ::getpid(), limits))
    return Error::Wrap("could not join a systemd scope", *err);
  if (missing) return Error::Wrap("could not limit every disk", *missing);
  return std::nullopt;
}

Status Systemd::Change(const LevelChange& change) const {
  Result<std::string> slice = existingSlice(*this, host_, SubsliceKey);
  if (!slice) return slice.error();
  SliceLimits limits;
  if (const std::optional<CpuIntensity> cpu = change.CpuLimit())
    limits.cpuQuotaUsecPerSecond = static_cast<uint64_t>(cpu->quotaUsec(kUsecPerSecond));
  Status missing;
  if (const std::optional<IoIntensity> io = change.IoLimit()) {
    Result<std::vector<std::string>> nodes = diskNodes(disks(), host_, &missing);
    if (!nodes) return nodes.error();
    limits.io = SliceLimits::Io{static_cast<uint64_t>(io->bytesPerSecond),
                                static_cast<uint64_t>(io->opsPerSecond), std::move(*nodes)};
  }
  if (Status err = SetSliceLimits(socketsOf(host_), *slice, limits))
    return Error::Wrap("could not change the slice " + *slice, *err);
  if (missing) return Error::Wrap("could not limit every disk", *missing);
  return MoveCeiling(host_.cgroupRoot + *GroupOf(SubsliceKey), change.cpu, change.io);
}

Status Systemd::Freeze(bool frozen) const {
  Result<std::string> slice = existingSlice(*this, host_, SubsliceKey);
  if (!slice) return slice.error();
  if (frozen) {
    if (Status err = refuseOwnGroup(*GroupOf(SubsliceKey))) return err;
  }
  if (Status err = FreezeUnit(socketsOf(host_), *slice, frozen))
    return Error::Wrap(std::string(frozen ? "could not freeze " : "could not thaw ") + *slice,
                       *err);
  return std::nullopt;
}

}  // namespace kadence
