// A group layout's manager: everything about its groups, for `run` (make, join, limit) and for
// the operator actions (find, list, read back, remove). One subclass per layout.
#ifndef KADENCE_RUN_KADENCE_CGROUP_MANAGER_H_
#define KADENCE_RUN_KADENCE_CGROUP_MANAGER_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "run-kadence/block_devices.h"
#include "run-kadence/cgroup/fs.h"
#include "run-kadence/cgroup/state.h"
#include "run-kadence/key.h"
#include "run-kadence/limiter.h"
#include "utils/error.h"

namespace kadence {

/// True when the environment holds KADENCE_CONTAINER=nest.
bool NestConsent();
/// True when the effective user is root.
bool RunsAsRoot();

/// Where a manager finds the host's files; tests point them into a scratch tree.
struct HostPaths {
  std::string mountinfo = "/proc/self/mountinfo";
  std::string uidMap = "/proc/self/uid_map";
  std::string hugepages = "/sys/kernel/mm/hugepages";
  /// Where the cgroup file systems are mounted: the unified tree, or v1's hierarchies.
  std::string cgroupRoot = kCgroupRoot;
  /// Present as a directory exactly when systemd is PID 1.
  std::string systemdRunDir = "/run/systemd/system";
  /// The name of this PID namespace's first process: a container that sees the host's
  /// /run/systemd through a bind mount is not run by that systemd.
  std::string pid1Comm = "/proc/1/comm";
  /// udev's links: MAJ:MIN -> the disk's node.
  std::string devBlock = "/dev/block";
  /// The kernel's view of each disk, with its node name in uevent.
  std::string sysDevBlock = "/sys/dev/block";
  std::string dev = "/dev";
  /// Where the unified layouts read the whole disks: /sys/block and /proc/swaps below these,
  /// device-mapper nodes below dev.
  std::string sys = "/sys";
  std::string proc = "/proc";
  /// The service manager's bus and its own socket; empty means where the manager has them.
  std::string managerBus;
  std::string managerSocket;
  /// A caller without root asks its own service manager (the user bus) for its slice and scope.
  bool userManager = !RunsAsRoot();
  /// The operator's consent (KADENCE_CONTAINER=nest) to move the processes of a container's
  /// cgroup root into a leaf group, so that the root can hand controllers down.
  bool nestContainer = NestConsent();
};

class Manager : public Limiter {
 public:
  /// The layout's base slice is where every keyed group hangs.
  Manager(Key key, HostPaths host, std::string base)
      : SubsliceKey(std::move(key)), host_(std::move(host)), base_(std::move(base)) {}

  /// Looks for the layout's tree on this host and remembers where it is: false when the host has
  /// none; an error only when a file that tells could not be read.
  virtual Result<bool> Find() = 0;
  /// Who made the groups: "kadence", or the service manager that owns them.
  virtual std::string_view Owner() const { return "kadence"; }
  /// clean's line for an empty group that is not the tool's to remove; none for the tool's own.
  virtual std::optional<std::string> HeldBy(const std::string& /*path*/) const {
    return std::nullopt;
  }
  /// Where the key's group lies in this tree, or none when the tree cannot hold it. An empty key
  /// gives the base.
  virtual std::optional<std::string> GroupOf(const Key& key) const { return key.GroupPath(base_); }
  /// True for a directory the tool's runs make for their processes below a keyed group.
  virtual bool IsLeaf(std::string_view /*name*/) const { return false; }
  /// True when the layout's runs sit in leaves below the keyed groups.
  virtual bool HasLeaves() const { return false; }

  const std::string& Base() const { return base_; }
  /// Where the layout's cgroup file systems are mounted.
  const std::string& TreeRoot() const { return host_.cgroupRoot; }
  /// Takes the directories that hold the tree as given, instead of finding them: a scratch tree,
  /// or one found elsewhere.
  void UseTree(std::vector<Hierarchy> hierarchies) { hierarchies_ = std::move(hierarchies); }

  /// Every directory at or below the key's group (below the base without a key), in any
  /// hierarchy, parents before children. The key's group need not exist; paths are checked
  /// against the base first.
  Result<std::vector<GroupDir>> List(const Key& key) const;
  /// The processes in the group itself and in its leaves, in every hierarchy, ascending.
  Result<std::vector<int>> Processes(const std::string& path) const;
  /// Reads the group's processes, limits and usage; what cannot be read is left out and noted.
  GroupState Read(const std::string& path) const;
  /// Removes the group's directory in every hierarchy, in the hierarchies' order, so that a run
  /// joining meanwhile either finds the first one gone or makes the removal fail there. A
  /// directory already gone counts as removed.
  Status Remove(const std::string& path) const;

  Key SubsliceKey;

 protected:
  /// The limits and usage of the group, from the layout's control files.
  virtual void readLimits(const std::string& path, GroupState* state) const = 0;
  /// Reads one control file of the group through parse; a missing file or hierarchy is no error,
  /// one that cannot be read is noted in the state.
  template <typename F>
  static void readInto(const Hierarchy* h, const std::string& path, const char* file,
                       GroupState* state, F parse) {
    if (h == nullptr) return;
    Result<std::optional<std::string>> text = readControl(*h, path, file);
    if (!text) {
      state->errors.push_back(text.error());
      return;
    }
    if (*text) parse(**text);
  }
  const Hierarchy* hierarchyNamed(std::string_view name) const;
  /// The whole disks whose rates the layout writes, for `run` and `set` alike.
  virtual Result<std::vector<deviceID>> disks() const = 0;

  HostPaths host_;
  std::string base_;
  /// Where the tree's groups are: every v1 hierarchy, or the one v2 mount (Find fills it).
  std::vector<Hierarchy> hierarchies_;

 private:
  static Result<std::optional<std::string>> readControl(const Hierarchy& h, const std::string& path,
                                                        const char* file);
};

/// Removes one directory of a group; 0 or the errno. Tests replace it to act between the look
/// at a group and its removal.
extern std::function<int(const std::string& dir)> removeGroupDir;

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_CGROUP_MANAGER_H_
