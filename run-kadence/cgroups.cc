// The cgroup limiter: the tool joins its keyed group below the base slice and writes the limits.
#include "run-kadence/cgroups.h"

#include <unistd.h>

#include "run-kadence/log.h"
#include "utils/fs.h"
#include "utils/lines.h"
#include "utils/text.h"

namespace kadence {

bool Cgroups::Supported() const {
  return filesystemSupported("cgroup") && controllersSupported({"blkio", "cpu"});
}

Status Cgroups::applyLimits(const CpuIntensity& cpu, const IoIntensity& io) const {
  if (SubsliceKey.empty()) return Error("subslice key is empty");
  const std::string path = std::string(kBaseSlice) + "/" + SubsliceKey;

  // What failed where, in the order it happened; the run goes on wherever the group is.
  std::vector<Error> failed;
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
  if (Status err = JoinErrors(std::move(group->failed)))
    failed.push_back(Error::Wrap("could not create cgroup", *err));
  if (Status err = attachProcess(*group, ::getpid())) {
    failed.push_back(Error::Wrap("could not add self to the cgroup", *err));
    // Joined nowhere: no limit of this run would apply to it.
    if (group->hierarchies.empty()) return JoinErrors(std::move(failed));
  }

  groupLimits limits;
  limits.cpuQuota = cpu.quotaUsec(kCpuPeriodUsec);
  limits.cpuPeriod = static_cast<uint64_t>(kCpuPeriodUsec);

  // The process is in the group already, so lsblk runs inside it too.
  Result<std::vector<deviceID>> devices = blockDevices();
  if (!devices) {
    failed.push_back(Error::Wrap("could not get block devices", devices.error()));
    return JoinErrors(std::move(failed));
  }
  limits.readBps = deviceLimits(*devices, static_cast<uint64_t>(io.bytesPerSecond));
  limits.readIops = deviceLimits(*devices, static_cast<uint64_t>(io.opsPerSecond));
  limits.writeBps = limits.readBps;
  limits.writeIops = limits.readIops;

  if (Status err = setGroupLimits(*group, limits))
    failed.push_back(Error::Wrap("could not update limits for cgroup", *err));
  return JoinErrors(std::move(failed));
}

bool Cgroups::controllersSupported(const std::vector<std::string>& names) const {
  for (const std::string& name : names)
    if (!appFs.exists("/sys/fs/cgroup/" + name)) return false;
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
