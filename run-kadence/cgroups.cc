// The cgroup limiter: the tool joins its keyed group below the base slice and writes the limits.
#include "run-kadence/cgroups.h"

#include <unistd.h>

#include <optional>

#include "run-kadence/lines.h"
#include "run-kadence/log.h"
#include "run-kadence/os_release.h"
#include "run-kadence/text.h"

namespace kadence {
namespace {

// Indexed by level - 1; levels 1 to 7.
constexpr int64_t cgroupIntensityCPU[] = {20, 34, 48, 62, 76, 90, 100};  // percent of one CPU
constexpr int64_t cgroupIntensityIO[] = {1048576,  2097152,  5242880,  7340032,
                                         10485760, 12582912, 314572800};  // bytes per second
constexpr int64_t cgroupIntensityIOPS[] = {1024, 2048, 3072, 4096, 5120, 6144, 7168};

constexpr int64_t kCfsPeriod = 100000;  // microseconds

template <size_t N>
std::optional<int64_t> lookup(const int64_t (&table)[N], uint8_t level) {
  if (level < 1 || static_cast<size_t>(level) > N) return std::nullopt;
  return table[level - 1];
}

}  // namespace

LimitResult Cgroups::Limit(uint8_t cpu, uint8_t io, const std::vector<std::string>& args) const {
  if (args.empty()) return emptyCommand();
  LimitResult r{MakeCommand(args[0], {args.begin() + 1, args.end()}), std::nullopt};

  const std::optional<int64_t> percent = lookup(cgroupIntensityCPU, cpu);
  if (!percent) {
    r.err = Error(undefinedLevel("CPU", cpu, Name()));
    return r;
  }
  const std::optional<int64_t> bps = lookup(cgroupIntensityIO, io);
  if (!bps) {
    r.err = Error(undefinedLevel("IO", io, Name()));
    return r;
  }
  const std::optional<int64_t> iops = lookup(cgroupIntensityIOPS, io);
  if (!iops) {
    r.err = Error(undefinedLevel("IOPS", io, Name()));
    return r;
  }
  r.err = applyLimits(*percent, *bps, *iops);
  return r;
}

bool Cgroups::Supported() const {
  return filesystemSupported("cgroup") && controllersSupported({"blkio", "cpu"});
}

Status Cgroups::applyLimits(int64_t cpu, int64_t bps, int64_t iops) const {
  if (SubsliceKey.empty()) return Error("subslice key is empty");
  const std::string path = std::string(kBaseSlice) + "/" + SubsliceKey;

  Result<GroupHandle> group = openGroup(path, host_);
  if (!group) {
    // Why the group could not be opened does not matter: creating it reports what is wrong.
    LogMessage("cgroup not found, creating new");
    group = createGroup(path, host_);
    if (!group) return Error::Wrap("could not create cgroup", group.error());
  } else if (group->hierarchies.size() < group->discovered) {
    // Another run may be creating the group right now, hierarchy by hierarchy; joining only the
    // part it has made so far would leave this run without limits and without an error.
    group = createGroup(path, host_);
    if (!group) return Error::Wrap("could not create cgroup", group.error());
  }
  if (Status err = attachProcess(*group, ::getpid()))
    return Error::Wrap("could not add self to the cgroup", *err);

  groupLimits limits;
  limits.cpuQuota = cpu * kCfsPeriod / 100;
  limits.cpuPeriod = static_cast<uint64_t>(kCfsPeriod);

  // The process is in the group already, so lsblk runs inside it too.
  Result<std::vector<deviceID>> devices = blockDevices();
  if (!devices) return Error::Wrap("could not get block devices", devices.error());
  limits.readBps = deviceLimits(*devices, static_cast<uint64_t>(bps));
  limits.readIops = deviceLimits(*devices, static_cast<uint64_t>(iops));
  limits.writeBps = limits.readBps;
  limits.writeIops = limits.readIops;

  if (Status err = setGroupLimits(*group, limits))
    return Error::Wrap("could not update limits for cgroup", *err);
  return std::nullopt;
}

bool Cgroups::controllersSupported(const std::vector<std::string>& names) const {
  for (const std::string& name : names)
    if (!FileExists("/sys/fs/cgroup/" + name)) return false;
  return true;
}

bool filesystemSupported(const std::string& name) {
  Result<std::unique_ptr<Reader>> file = appFs.open("/proc/filesystems");
  if (!file) return false;
  LineReader lines(**file);
  std::string_view line;
  while (lines.Next(&line)) {
    const std::vector<std::string_view> fields = SplitFields(line);
    if (!fields.empty() && fields.back() == name) return true;
  }
  return false;
}

std::vector<throttleEntry> deviceLimits(const std::vector<deviceID>& devices, uint64_t rate) {
  std::vector<throttleEntry> entries;
  entries.reserve(devices.size());
  for (const deviceID& d : devices) entries.push_back({d.Major, d.Minor, rate});
  return entries;
}

}  // namespace kadence
