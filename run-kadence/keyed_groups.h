// The keyed groups below the base slice, on every cgroup layout: finding them, reading what they
// hold, limit and use, and removing an empty one.
#ifndef KADENCE_RUN_KADENCE_KEYED_GROUPS_H_
#define KADENCE_RUN_KADENCE_KEYED_GROUPS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "run-kadence/cgroup_v1.h"
#include "utils/error.h"

namespace kadence {

/// How a host keeps its groups: the tool's own v1 groups in every hierarchy, its own v2 tree, or
/// slices that systemd made and owns.
enum class TreeKind { kV1, kV2, kSystemd };

/// One layout's keyed groups: the hierarchies that hold them and the group path they hang below.
struct GroupTree {
  TreeKind kind = TreeKind::kV1;
  /// Every v1 hierarchy, or the one v2 mount.
  std::vector<Hierarchy> hierarchies;
  std::string base;

  /// What `show` prints on such a host: "cgroups" or "cgroup2".
  std::string_view method() const;
  /// Where the key's group lies in this tree, or none when this tree cannot hold it (a systemd
  /// slice name for a key of unusual bytes). An empty key gives the base.
  std::optional<std::string> groupOf(const std::string& expandedKey) const;
  /// True for a directory the tool's runs make for their processes below a keyed group: `run`
  /// on v2, a systemd scope.
  bool isLeaf(std::string_view name) const;
};

/// The v2 tree and systemd's slices of a cgroup2 mount at root.
std::vector<GroupTree> v2Trees(const std::string& root);

/// The layouts of this host: the v1 hierarchies when cgroup v1 is mounted, the v2 trees when
/// cgroupRoot is a cgroup2 mount; none on a host with neither.
Result<std::vector<GroupTree>> FindGroupTrees(const HostPaths& host = HostPaths(),
                                              const std::string& cgroupRoot = "/sys/fs/cgroup");

/// A directory at or below the key's group.
struct GroupDir {
  std::string path;    // group path
  bool keyed = false;  // a keyed group: its name ends in ".slice"
  bool leaf = false;   // a run's leaf below a keyed group
};

/// Every directory at or below the key's group (below the base without a key), in any
/// hierarchy, parents before children. The key's group need not exist; paths are checked
/// against the base first.
Result<std::vector<GroupDir>> ListGroups(const GroupTree& tree, const std::string& expandedKey);

/// One disk's limits (none: unlimited) and what the group has done on it so far.
struct DiskUse {
  std::optional<uint64_t> readBps, writeBps, readIops, writeIops;
  std::optional<uint64_t> readBytes, writeBytes, readOps, writeOps;
};

/// What a keyed group holds, limits and has used. Usage counts the groups below it too.
struct GroupState {
  std::string path;
  std::vector<int> pids;             // its own and its leaves', ascending
  std::optional<double> cpuPercent;  // of one CPU; none: unlimited
  std::optional<uint64_t> cpuUsec, throttledUsec, throttledCount;
  std::map<std::string, DiskUse> disks;  // by "MAJ:MIN"
  std::vector<Error> errors;             // files that exist but could not be read
};

/// Reads the group's processes, limits and usage; what cannot be read is left out and noted.
GroupState ReadGroup(const GroupTree& tree, const std::string& path);

/// The processes in the group itself and in its leaves, in every hierarchy.
Result<std::vector<int>> GroupProcesses(const GroupTree& tree, const std::string& path);

/// Removes one directory of a group; 0 or the errno. Tests replace it to act between the look
/// at a group and its removal.
extern std::function<int(const std::string& dir)> removeGroupDir;

/// Removes the group's directory in every hierarchy, in the hierarchies' order, so that a run
/// joining meanwhile either finds the first one gone or makes the removal fail there. A
/// directory already gone counts as removed.
Status RemoveGroup(const GroupTree& tree, const std::string& path);

// Parsers of the control files' texts.
/// "MAJ:MIN Read N" / "MAJ:MIN Write N" lines (the others ignored), into bytes or operations.
void parseBlkioStat(std::string_view text, bool ops, std::map<std::string, DiskUse>* disks);
/// "KEY N" lines: "name N" in a stat file, "MAJ:MIN N" in a throttle file.
std::map<std::string, uint64_t> parseFlatKeyed(std::string_view text);
/// "MAJ:MIN key=value ..." lines, "max" read as none.
std::map<std::string, std::map<std::string, std::optional<uint64_t>>> parseNestedKeyed(
    std::string_view text);
/// cpu.max: "QUOTA PERIOD" as percent of one CPU, none for "max".
std::optional<double> parseCpuMax(std::string_view text);
/// cgroup.procs.
std::vector<int> parsePids(std::string_view text);

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_KEYED_GROUPS_H_
