// Running shell scripts and the real binary from the system tests, the fixtures that skip
// them where they cannot run, and the level values they expect.
#ifndef KADENCE_TESTS_SYSTEM_HARNESS_H_
#define KADENCE_TESTS_SYSTEM_HARNESS_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "run-kadence/level.h"
#include "tests/support/temp_dir.h"

namespace kadence::systest {

using Lines = std::vector<std::string>;

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

/// How Spawn starts its child.
struct SpawnOptions {
  /// Exactly this environment, duplicates and all; without it, this process's with the
  /// harness's variables (see Sh).
  std::optional<std::vector<std::string>> env;
  /// Runs in the child just before execve, async-signal-safe calls only; the child exits with
  /// status 121 when it returns false.
  bool (*inChild)() = nullptr;
  /// Receives the child's pid.
  pid_t* pid = nullptr;
};

/// Runs argv[0] (a path) with standard input from /dev/null and nothing open but 0, 1 and 2,
/// whatever the test runner leaked, capturing standard output and error; waits for it.
Outcome Spawn(std::vector<std::string> argv, const SpawnOptions& options = {});

/// Runs `bash -c script` with KADENCE, PROBE and NS (the namespace helpers, ns.sh) in its
/// environment, capturing both streams; also SCENARIOS (the directory of the scenario scripts),
/// LISTENER (the stand-in system-log daemon, syslog_listener.py),
/// KADENCE_FOR_ALL and PROBE_FOR_ALL, copies of the binary and the probe that every user can run,
/// and UNPRIVILEGED, the script that runs a command as user 65534 with those copies in their
/// place (the checkout may be closed to other users).
Outcome Sh(const std::string& script);

/// Runs the script in a private mount namespace (unshare -m, private propagation) after sourcing
/// ns.sh, so its mounts vanish with it.
Outcome InNamespace(const std::string& script);

/// A line of a script that runs the scenario tests/system/scenarios/NAME.sh in the script's own
/// shell, with `words` (shell text, such as "\"$KADENCE\" run ...") as its arguments: sourced,
/// so that it sees the namespace helpers and whatever the lines before it set up.
std::string Scenario(const std::string& name, const std::string& words = "");

/// The lines that make a faked kernel-container host (fixtures/krt) in the private mount
/// namespace, on the empty directory `work`: KRT_FIXTURES exported, krt_ns.sh sourced, the work
/// tmpfs made (else exit 90), and the probe's directory first on PATH.
std::string KrtHost(const std::string& work);

/// "ulimit -v KIB; " for a script that bounds the tool's address space, or "" when the tool is
/// built with the sanitizers, which reserve far more address space than that when they start.
std::string AddressSpaceLimit(int kib);

bool IsRoot();
bool IsDir(const std::string& path);
/// Whether python3 is there for the system-log listener.
bool HasPython();
/// The lines of s, empty ones included.
Lines SplitLines(const std::string& s);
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
/// Where they are mounted, with a trailing slash.
extern const std::string kCgroupRoot;
/// The memory line of this process's /proc/self/cgroup ("ID:memory:PATH"): where its processes
/// are accounted, and where every process a test starts must stay.
std::string OwnMemoryLine();

/// The row of the level in the tool's own table (run-kadence/level.cc): what every test expects
/// of a level.
const Intensity& LevelRow(unsigned level);
/// The CPU quota of a level over the cgroup methods' 100 ms period, in microseconds, as text.
std::string CpuQuota(unsigned level);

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

/// Tests that need root: mount namespaces, cgroups, runs as another user. Skipped without it.
class RootTest : public testing::Test {
 protected:
  void SetUp() override;
};

/// Tests on real cgroup v1 hierarchies: skipped also without the cpu and blkio ones.
class CgroupV1Test : public RootTest {
 protected:
  void SetUp() override;
};

/// Cgroup v1 tests whose keys come from a lease (NewKey), whose groups go in TearDown: none may
/// be left behind.
class CgroupLeaseTest : public CgroupV1Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<CgroupLease> lease_;
};

/// Root tests with a fresh, empty work directory (work_), removed with everything in it after
/// the test.
class WorkDirTest : public RootTest {
 protected:
  void SetUp() override;

  std::unique_ptr<ScopedTempDir> dir_;
  std::string work_;
};

}  // namespace kadence::systest

#endif  // KADENCE_TESTS_SYSTEM_HARNESS_H_
