// Running shell scripts and the real binary from the system tests.
#ifndef KADENCE_TESTS_SYSTEM_HARNESS_H_
#define KADENCE_TESTS_SYSTEM_HARNESS_H_

#include <set>
#include <string>
#include <vector>

namespace kadence::systest {

using Lines = std::vector<std::string>;

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

/// Runs `bash -c script` with KADENCE, PROBE and NS (the namespace helpers, ns.sh) in its
/// environment, capturing both streams; also KADENCE_FOR_ALL and PROBE_FOR_ALL, copies of the
/// two that every user can run, and UNPRIVILEGED, the script that runs a command as user 65534
/// with those copies in their place (the checkout may be closed to other users).
Outcome Sh(const std::string& script);

/// Runs the script in a private mount namespace (unshare -m, private propagation) after sourcing
/// ns.sh, so its mounts vanish with it.
Outcome InNamespace(const std::string& script);

/// "ulimit -v KIB; " for a script that bounds the tool's address space, or "" when the tool is
/// built with the sanitizers, which reserve far more address space than that when they start.
std::string AddressSpaceLimit(int kib);

bool IsRoot();
/// The values of every "key=" line of a probe's output, in order.
std::vector<std::string> Values(const std::string& probeOutput, const std::string& key);
/// The value of the first "key=" line, or "" when there is none.
std::string Value(const std::string& probeOutput, const std::string& key);
/// A name no other run uses: prefix, pid and a counter.
std::string UniqueKey(const std::string& prefix);

/// The lines of standard error without the logger's "YYYY/MM/DD hh:mm:ss " header; a line
/// without one is kept as "no header: LINE".
Lines LogLines(const std::string& err);

/// The path of the probe's cgroup= line whose hierarchy lists `controller` ("cpu",
/// "name=systemd", ...), or "" when there is none.
std::string CgroupOf(const std::string& probeOutput, const std::string& controller);
/// The whole disks of this host ("MAJ:MIN") as the real lsblk lists them, swap left out.
std::set<std::string> HostDisks();

/// The cgroup hierarchies a run may create groups in; memory is never among them. Scripts see
/// them, space-separated, in CGROUP_HIERARCHIES.
extern const std::vector<std::string> kCgroupHierarchies;

/// Groups made by runs with keys "on-demand-X" (X without "-"), which share the levels
/// /Velmora.slice/Scan.slice/on.slice/demand.slice. Holding a lease takes a shared lock that
/// every such test takes, so the shared levels are removed only by the last one out: another
/// may be between creating a level and joining the group below it.
class CgroupLease {
 public:
  CgroupLease();
  ~CgroupLease() { Release(); }
  CgroupLease(const CgroupLease&) = delete;
  CgroupLease& operator=(const CgroupLease&) = delete;

  bool held() const { return lock_ >= 0; }
  /// A fresh key "on-demand-X"; its group is removed by Release.
  std::string NewKey();
  /// The group path of a key made by NewKey: /Velmora.slice/Scan.slice/on/demand/X, as slices.
  static std::string GroupOf(const std::string& key);
  /// Removes every group of this lease in every hierarchy (deepest first), then the shared
  /// levels when no other lease is held. Returns the group directories that are still there.
  std::vector<std::string> Release();

 private:
  int lock_ = -1;
  std::vector<std::string> groups_;
};

/// A script that runs `runPrefix` followed by one command path and one argument, where the
/// argument is as long as the tool itself can still be started with, and the command is a
/// script whose interpreter line makes the kernel's argument list larger than the tool's. It
/// exits with the last run's status, its standard streams on the script's.
std::string TooLongForTheCommandScript(const std::string& runPrefix);

}  // namespace kadence::systest

#endif  // KADENCE_TESTS_SYSTEM_HARNESS_H_
