// The key's slice and the run's scope on hosts where systemd owns the cgroup tree. The D-Bus
// conversation lives in the kadence-systemd helper: libsystemd cannot be loaded into the
// statically linked tool, and only this path pays for starting it.
#include "run-kadence/cgroup/systemd.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "run-kadence/exec.h"
#include "run-kadence/log.h"
#include "run-kadence/path.h"
#include "run-kadence/yield/marks.h"
#include "utils/fs.h"
#include "utils/lines.h"
#include "utils/text.h"

namespace kadence {
namespace {

// Where the helper lies relative to the tool's own binary, installed and in the build tree;
// CMake defines the first only when it builds the helper.
#ifdef KADENCE_SYSTEMD_HELPER
constexpr bool kHelperBuilt = true;
constexpr const char* kHelperPlaces[] = {KADENCE_SYSTEMD_HELPER, "kadence-systemd"};
#else
constexpr bool kHelperBuilt = false;
constexpr const char* kHelperPlaces[] = {"kadence-systemd"};
#endif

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

// The installed helper, found from the tool's own binary (the link cannot be changed by the
// caller, unlike the environment): beside it in the build tree, in libexec when installed.
Result<std::string> helperPath(const HostPaths& host) {
  if (!host.systemdHelper.empty()) return host.systemdHelper;
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return PathError("readlink", "/proc/self/exe", errno);
  std::string dir(self, static_cast<size_t>(n));
  dir.erase(dir.rfind('/') + 1);
  for (const char* place : kHelperPlaces) {
    const std::string path = dir + place;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return Error("no kadence-systemd helper next to " + std::string(self, static_cast<size_t>(n)));
}

// One line for the log: the helper's lines joined, or how it ended when it said nothing.
Error helperError(const Error& run, const std::string& output) {
  std::string text;
  for (std::string_view rest = output; !rest.empty();) {
    const size_t end = rest.find('\n');
    const std::string_view line = TrimSpace(rest.substr(0, end));
    if (!line.empty()) {
      if (!text.empty()) text += "; ";
      text += line;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (text.empty()) return run;
  return Error(std::move(text), run);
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

bool SystemdHelperBuilt() { return kHelperBuilt; }

bool SystemdRunning(const HostPaths& host) {
  // The trailing slash makes only a directory (or a link to one) count.
  if (!appFs.exists(host.systemdRunDir + "/")) return false;
  // The directory alone may be the host's, bind-mounted into a container: that systemd does not
  // run this namespace, and a scope of its would take the command out of the container's group.
  if (firstLine(appFs.readFile(host.pid1Comm)) != "systemd") return false;
  if (host.systemdHelperBuilt || !host.systemdHelper.empty()) return true;
  LogMessage(
      "systemd runs this host, but this kadence was built without its systemd helper: using its "
      "own group writes");
  return false;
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

// Adds the device node of every one of the disks to args. A disk that systemd could not find
// would be skipped there without a word; here it is left out and named in the result, which the
// other disks' limits need not wait for.
Result<Status> addDiskNodes(const Result<std::vector<deviceID>>& disks, const HostPaths& host,
                            std::vector<std::string>* args) {
  if (!disks) return Error::Wrap("could not get block devices", disks.error());
  Status missing;
  for (const deviceID& d : *disks) {
    Result<std::string> node = DiskNode(d, host);
    if (node) {
      args->push_back(std::move(*node));
    } else if (!missing) {
      missing = node.error();
    }
  }
  return missing;
}

// Runs the helper with args after its own name; a failure reads as what, then the helper's
// words.
Status runHelper(const HostPaths& host, std::vector<std::string> args, std::string_view what) {
  Result<std::string> helper = helperPath(host);
  if (!helper) return Error::Wrap(what, helper.error());
  Command cmd{*helper, {*helper}};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  std::string output;
  if (Status err = RunChild(cmd, &output, &output))
    return Error::Wrap(what, helperError(*err, output));
  return std::nullopt;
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
  std::vector<std::string> args;
  if (host_.userManager) args.emplace_back("--user");
  args.insert(args.end(),
              {*slice, std::to_string(::getpid()), std::to_string(cpu.quotaUsec(kUsecPerSecond)),
               std::to_string(io.bytesPerSecond), std::to_string(io.opsPerSecond)});
  Result<Status> missing = addDiskNodes(disks(), host_, &args);
  if (!missing) return missing.error();
  if (Status err = runHelper(host_, std::move(args), "could not join a systemd scope")) return err;
  if (*missing) return Error::Wrap("could not limit every disk", **missing);
  return std::nullopt;
}

Status Systemd::Change(const LevelChange& change) const {
  Result<std::string> slice = existingSlice(*this, host_, SubsliceKey);
  if (!slice) return slice.error();
  std::vector<std::string> args{"set", *slice};
  if (const std::optional<CpuIntensity> cpu = change.CpuLimit()) {
    args.emplace_back("cpu");
    args.push_back(std::to_string(cpu->quotaUsec(kUsecPerSecond)));
  }
  Status missing;
  if (const std::optional<IoIntensity> io = change.IoLimit()) {
    args.insert(args.end(),
                {"io", std::to_string(io->bytesPerSecond), std::to_string(io->opsPerSecond)});
    Result<Status> nodes = addDiskNodes(disks(), host_, &args);
    if (!nodes) return nodes.error();
    missing = std::move(*nodes);
  }
  if (Status err = runHelper(host_, std::move(args), "could not change the slice " + *slice))
    return err;
  if (missing) return Error::Wrap("could not limit every disk", *missing);
  return MoveCeiling(host_.cgroupRoot + *GroupOf(SubsliceKey), change.cpu, change.io);
}

Status Systemd::Freeze(bool frozen) const {
  Result<std::string> slice = existingSlice(*this, host_, SubsliceKey);
  if (!slice) return slice.error();
  if (frozen) {
    if (Status err = refuseOwnGroup(*GroupOf(SubsliceKey))) return err;
  }
  return runHelper(host_, {frozen ? "freeze" : "thaw", *slice},
                   std::string(frozen ? "could not freeze " : "could not thaw ") + *slice);
}

}  // namespace kadence
