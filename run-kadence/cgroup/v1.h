// The cgroup version 1 layout: the key's group in every hierarchy below the base slice. Its
// manager is the `cgroups` method; the layer beneath it finds hierarchies, opens or creates a
// group, attaches a process and writes and reads back the limits.
#ifndef KADENCE_RUN_KADENCE_CGROUP_V1_H_
#define KADENCE_RUN_KADENCE_CGROUP_V1_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "run-kadence/block_devices.h"
#include "run-kadence/cgroup/manager.h"
#include "utils/error.h"
#include "utils/lines.h"

namespace kadence {

/// Joins the key's group below the base slice in every cgroup version 1 hierarchy and writes its
/// CPU quota and disk throttles; the command inherits the membership across execve.
class Cgroups : public Manager {
 public:
  explicit Cgroups(Key key, HostPaths host = HostPaths())
      : Manager(std::move(key), std::move(host), kBaseSlice) {}

  LimitMethod Name() const override { return "cgroups"; }
  bool Supported() const override;
  Result<bool> Find() override;

  /// The key's group in the cpu and blkio hierarchies, as `run` writes it.
  Status Change(const LevelChange& change) const override;
  /// freezer.state of the key's group in the freezer hierarchy.
  Status Freeze(bool frozen) const override;

  /// True when CGROUP_ROOT/NAME exists for every name.
  bool controllersSupported(const std::vector<std::string>& names) const;

 private:
  /// Joins (or creates) the keyed group and writes the CPU quota and the disk throttles.
  Status applyLimits(const CpuIntensity& cpu, const IoIntensity& io) const override;
  void readLimits(const std::string& path, GroupState* state) const override;
  /// The disks as lsblk lists them, as this method always took them: lsblk runs inside the
  /// group, which the process has joined by then.
  Result<std::vector<deviceID>> disks() const override { return blockDevices(); }
};

/// A group and the hierarchies in which it is active, in the fixed hierarchy order.
struct GroupHandle {
  std::string path;
  std::vector<Hierarchy> hierarchies;
  /// How many hierarchies the discovery that made the handle found: more than `hierarchies`
  /// holds when the group is missing from some of them.
  size_t discovered = 0;
  /// From createGroup: why the group could not be made in the discovered hierarchies that
  /// `hierarchies` lacks, one failure each, in order.
  std::vector<Error> failed;
};

struct throttleEntry {
  int64_t major = 0;
  int64_t minor = 0;
  uint64_t rate = 0;
  bool operator==(const throttleEntry&) const = default;
};

struct groupLimits {
  std::optional<int64_t> cpuQuota;
  std::optional<uint64_t> cpuPeriod;
  std::vector<throttleEntry> readBps, readIops, writeBps, writeIops;
};

/// The known hierarchies present below the mount root of the first cgroup mount, in order.
Result<std::vector<Hierarchy>> discoverHierarchies(const HostPaths& host);
/// The group in the hierarchies where its directory exists. Both openGroup and createGroup
/// refuse a path that, cleaned, is not kBaseSlice or below it; the handle holds the cleaned path.
Result<GroupHandle> openGroup(const std::string& path, const HostPaths& host);
/// Creates the group's directory in every hierarchy (cpuset levels get their parent's CPUs and
/// memory nodes). A hierarchy that refuses it does not stop the others: the handle holds those
/// where the group now is, and `failed` the refusals; when every one refuses, the first
/// refusal is the error. A path that checkGroupLength refuses in any hierarchy is refused
/// before anything is created.
Result<GroupHandle> createGroup(const std::string& path, const HostPaths& host);
/// Writes the pid to cgroup.procs in every hierarchy of the handle; one that fails does not stop
/// the others, and leaves the handle. The failures, joined (JoinErrors), or none.
Status attachProcess(GroupHandle& group, int pid);
/// In each hierarchy, the CPU period, then the quota, then the four block-I/O throttle lists, in
/// that order; a failure ends the writes in its hierarchy only. The failures, joined, or none.
Status setGroupLimits(const GroupHandle& group, const groupLimits& limits);
/// One throttle per device, in device order, all at the given rate.
std::vector<throttleEntry> deviceLimits(const std::vector<deviceID>& devices, uint64_t rate);

// The text parsers behind discoverHierarchies, free of file access so that they can be fuzzed.
/// The parent of the first cgroup mount point in mountinfo's lines; name is the file's, for
/// read errors.
Result<std::string> parseMountRoot(Reader& mountinfo, const std::string& name);
/// From uid_map's first line: false only for the initial namespace's "0 0 4294967295".
bool parseUserNamespace(Reader& uidMap);
/// The size in bytes of a "hugepages-SIZE" directory entry; none for a name of another form.
std::optional<uint64_t> hugePageSize(std::string_view name);
/// "MAJ:MIN Read N" / "MAJ:MIN Write N" lines (the others ignored), into bytes or operations.
void parseBlkioStat(std::string_view text, bool ops, std::map<std::string, DiskUse>* disks);

/// checkPathLength for this layer's control files in a hierarchy directory.
Status checkGroupLength(std::string_view hierarchyDir, std::string_view groupPath);

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_CGROUP_V1_H_
