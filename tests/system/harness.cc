// Shell runs with captured streams for the system tests.
#include "tests/system/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string_view>

#include "tests/support/cgroup_v1_hierarchies.h"
#include "tests/support/file_text.h"

// Runs programs and shell text in a child process and turns the captured output into values a test
// can compare. Sh and InNamespace wrap their script in an argv for Spawn, whose default
// environment supplies the variables that the generated script text expands. The parsing helpers
// then pick lines, keys or cgroup paths out of the result. A cgroup lease ties generated keys to a
// shared file lock, so cleanup can tell when the common parent groups are free. The fixtures at
// the end build on one another and stop setting up once a test is skipped.
extern char** environ;

namespace kadence::systest {
namespace {

// Copies of the binary and the probe that every user can run, for the runs as user 65534: the
// checkout may lie where other users cannot reach it (a private home, a mktemp -d directory).
// Made once per test process in a directory of their own, removed at exit.
class CopiesForAll {
 public:
  CopiesForAll() {
    std::string tmpl = "/tmp/kadence-for-all.XXXXXX";
    // mkdtemp creates the directory with mode 0700, so without the chmod other users could not
    // reach the copies.
    if (::mkdtemp(tmpl.data()) == nullptr || ::chmod(tmpl.c_str(), 0755) != 0) return;
    dir_ = tmpl;
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const char* from : {KADENCE_BINARY, KADENCE_PROBE}) {
      const fs::path to = fs::path(dir_) / fs::path(from).filename();
      fs::copy_file(from, to, ec);
      fs::permissions(to, fs::perms(0755), ec);
    }
  }
  ~CopiesForAll() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::string path(const char* original) const {
    return dir_ + "/" + std::filesystem::path(original).filename().string();
  }

 private:
  std::string dir_;
};

}  // namespace

Outcome Spawn(std::vector<std::string> argv, const SpawnOptions& options) {
  // Made on the first call, before the fork. The child leaves by execve or _exit, so it never runs
  // the destructor that removes the directory.
  static const CopiesForAll kCopies;
  Outcome o;
  std::vector<std::string> env;
  if (options.env) {
    env = *options.env;
  } else {
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string("KADENCE=") + KADENCE_BINARY);
    env.push_back(std::string("PROBE=") + KADENCE_PROBE);
    env.push_back("KADENCE_FOR_ALL=" + kCopies.path(KADENCE_BINARY));
    env.push_back("PROBE_FOR_ALL=" + kCopies.path(KADENCE_PROBE));
    env.push_back(std::string("UNPRIVILEGED=") + KADENCE_SYSTEM_DIR + "/unprivileged");
    env.push_back(std::string("NS=") + KADENCE_SYSTEM_DIR + "/ns.sh");
    env.push_back(std::string("SCENARIOS=") + KADENCE_SYSTEM_DIR + "/scenarios");
    env.push_back(std::string("LISTENER=") + KADENCE_SYSTEM_DIR + "/syslog_listener.py");
    std::string hierarchies = "CGROUP_HIERARCHIES=";
    for (const std::string& h : kCgroupHierarchies) hierarchies += h + " ";
    env.push_back(hierarchies);
  }
  // execve takes arrays of pointers ended by null. They point into argv and env, which must not
  // change from here on. Building them before the fork spares the child any allocation.
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(s.data());
  e.push_back(nullptr);

  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) return o;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Whatever the test runner left open must not reach the child: the tests check the
    // descriptors the command sees.
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The exit statuses tell the child's failures apart: 120 for the standard streams, 121 for
    // inChild, 122 for execve.
    if (devNull < 0 || ::dup2(devNull, 0) < 0 || ::dup2(outPipe[1], 1) < 0 ||
        ::dup2(errPipe[1], 2) < 0)
      ::_exit(120);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    // Runs after the descriptors are closed, so one that inChild opens without close-on-exec
    // reaches the command.
    if (options.inChild != nullptr && !options.inChild()) ::_exit(121);
    ::execve(a[0], a.data(), e.data());
    ::_exit(122);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The parent has closed its write ends by now, since end of file comes only when no process
  // holds one. After a failed fork the status stays -1.
  if (pid > 0) {
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* bufs[2] = {&o.out, &o.err};
    // Both pipes are drained together: reading one to its end first could deadlock with a child
    // blocked on the other, full one. The loop waits for end of file, not for the child's exit, so
    // a background process that keeps a stream open delays the return.
    for (int open = 2; open > 0;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[65536];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          bufs[i]->append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          // poll skips negative descriptors. The real number is still in outPipe or errPipe and is
          // closed below.
          fds[i].fd = -1;
          --open;
        }
      }
    }
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A child killed by signal 9 gives 128 + 9 = 137, as a shell would report it.
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    // The child is already reaped here, so the pid serves for comparison with its output, not for
    // signalling.
    if (options.pid != nullptr) *options.pid = pid;
  }
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  return o;
}

Outcome Sh(const std::string& script) { return Spawn({"/bin/bash", "-c", script}); }

// errexit covers only the sourcing of ns.sh. It is off again for the script, which can then
// inspect failing commands itself.
Outcome InNamespace(const std::string& script) {
  return Spawn({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/bash", "-c",
                "set -e; . \"$NS\"; set +e\n" + script});
}

std::string Scenario(const std::string& name, const std::string& words) {
  return ". \"$SCENARIOS/" + name + ".sh\" " + words + "\n";
}

// The path goes between single quotes in the script, so it must not contain one.
std::string KrtHost(const std::string& work) {
  return "export KRT_FIXTURES='" KADENCE_SYSTEM_DIR
         "/fixtures/krt'\n"
         ". \"$KRT_FIXTURES/krt_ns.sh\"\n"
         "krt_work '" +
         work + "' || exit 90\nPATH=\"$(dirname \"$PROBE\"):$PATH\"\n";
}

std::string AddressSpaceLimit(int kib) {
  return KADENCE_SANITIZED ? "" : "ulimit -v " + std::to_string(kib) + "; ";
}

bool IsRoot() { return ::geteuid() == 0; }

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool HasPython() { return Sh("[ -x /usr/bin/python3 ] || command -v python3").status == 0; }

// "a\n\nb\n" gives "a", "" and "b": the final line feed adds no empty line.
Lines SplitLines(const std::string& s) {
  Lines lines;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> Values(const std::string& probeOutput, const std::string& key) {
  std::vector<std::string> v;
  size_t pos = 0;
  while (pos < probeOutput.size()) {
    size_t end = probeOutput.find('\n', pos);
    if (end == std::string::npos) end = probeOutput.size();
    const std::string line = probeOutput.substr(pos, end - pos);
    // The key must start the line, so "pid" does not match "kpid=12". Only the first "=" is cut:
    // "argv=--speed=1%" yields "--speed=1%".
    if (line.rfind(key + "=", 0) == 0) v.push_back(line.substr(key.size() + 1));
    pos = end + 1;
  }
  return v;
}

// A missing key and an empty value look the same here; Values tells them apart.
std::string Value(const std::string& probeOutput, const std::string& key) {
  std::vector<std::string> v = Values(probeOutput, key);
  return v.empty() ? "" : v.front();
}

std::string UniqueKey(const std::string& prefix) {
  static std::atomic<int> counter{0};
  // The "x" keeps pid 12 with counter 34 ("12x34") distinct from pid 123 with counter 4 ("123x4").
  return prefix + std::to_string(::getpid()) + "x" + std::to_string(counter++);
}

Lines LogLines(const std::string& err) {
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  Lines lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    // The length check comes first, so neither the indexing nor the substr can run past a short
    // line. Only the shape is tested, not whether the digits form a real date.
    bool ok = line.size() >= kShape.size();
    for (size_t i = 0; ok && i < kShape.size(); ++i)
      ok = kShape[i] == 'd' ? line[i] >= '0' && line[i] <= '9' : line[i] == kShape[i];
    lines.push_back(ok ? line.substr(kShape.size()) : "no header: " + line);
  }
  return lines;
}

std::string CgroupOf(const std::string& probeOutput, const std::string& controller) {
  for (const std::string& line : Values(probeOutput, "cgroup")) {
    // "ID:CONTROLLERS:PATH"
    const size_t c1 = line.find(':'), c2 = line.find(':', c1 + 1);
    if (c1 == std::string::npos || c2 == std::string::npos) continue;
    // Whole names are compared, so "cpu" matches "4:cpu,cpuacct:/a" but not a line that lists only
    // "cpuset".
    std::istringstream controllers(line.substr(c1 + 1, c2 - c1 - 1));
    for (std::string c; std::getline(controllers, c, ',');)
      if (c == controller) return line.substr(c2 + 1);
  }
  return "";
}

std::set<std::string> HostDisks() {
  std::set<std::string> disks;
  std::istringstream lines(Sh("lsblk -n -l -o MAJ:MIN,TYPE,MOUNTPOINT").out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::string dev, type, mount;
    in >> dev >> type >> mount;
    // An unmounted disk has no third column, so mount stays empty and the disk is kept.
    if (type == "disk" && mount != "[SWAP]") disks.insert(dev);
  }
  return disks;
}

// Filled during static initialization, so Spawn must not be called from another file's static
// initializer.
const std::vector<std::string> kCgroupHierarchies = CgroupV1HierarchiesButMemory();
const std::string kCgroupRoot = "/sys/fs/cgroup/";

std::string OwnMemoryLine() {
  for (const std::string& line : SplitLines(FileText("/proc/self/cgroup")))
    if (line.find(":memory:") != std::string::npos) return line;
  return "";
}

// The result of From is dereferenced directly, so the level must be one it accepts.
const Intensity& LevelRow(unsigned level) { return IntensityOf(*Level::From(level)); }

std::string CpuQuota(unsigned level) {
  return std::to_string(LevelRow(level).cpu.quotaUsec(100000));
}

namespace {

const char kLockFile[] = "/tmp/kadence-system-cgroups.lock";
// Deepest first.
const char* const kSharedLevels[] = {"/Velmora.slice/Scan.slice/on.slice/demand.slice",
                                     "/Velmora.slice/Scan.slice/on.slice",
                                     "/Velmora.slice/Scan.slice", "/Velmora.slice"};

}  // namespace

CgroupLease::CgroupLease() {
  // Waits while another process holds the lock exclusively to remove the shared levels. On failure
  // lock_ is -1 and held() is false.
  lock_ = ::open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_ >= 0 && ::flock(lock_, LOCK_SH) != 0) {
    ::close(lock_);
    lock_ = -1;
  }
}

std::string CgroupLease::NewKey() {
  std::string key = UniqueKey("on-demand-");
  groups_.push_back(GroupOf(key));
  return key;
}

// "on-demand-4321x0" ends in "/demand.slice/4321x0.slice". The prefix is cut by length, so the key
// must begin with it.
std::string CgroupLease::GroupOf(const std::string& key) {
  return std::string(kSharedLevels[0]) + "/" + key.substr(std::string("on-demand-").size()) +
         ".slice";
}

std::vector<std::string> CgroupLease::Release() {
  std::vector<std::string> left;
  // A second call ends here, which makes the destructor harmless after an explicit Release.
  if (lock_ < 0) return left;
  for (const std::string& g : groups_)
    for (const std::string& h : kCgroupHierarchies) ::rmdir((kCgroupRoot + h + g).c_str());
  ::flock(lock_, LOCK_UN);
  // Succeeds only when no other lease holds its shared lock. Without LOCK_NB this would wait for
  // the other tests instead of leaving the levels to them. New leases block until the close below.
  if (::flock(lock_, LOCK_EX | LOCK_NB) == 0) {
    for (const char* level : kSharedLevels)
      for (const std::string& h : kCgroupHierarchies) ::rmdir((kCgroupRoot + h + level).c_str());
  }
  ::close(lock_);
  lock_ = -1;
  // Only this lease's own groups are reported, since another test may rightly be using the shared
  // levels.
  for (const std::string& g : groups_)
    for (const std::string& h : kCgroupHierarchies)
      if (IsDir(kCgroupRoot + h + g)) left.push_back(h + g);
  groups_.clear();
  return left;
}

void RootTest::SetUp() {
  if (!IsRoot()) GTEST_SKIP() << "needs root for mount namespaces, cgroups and setpriv";
}

void CgroupV1Test::SetUp() {
  RootTest::SetUp();
  // GTEST_SKIP returns only from the SetUp it stands in, so each derived fixture has to ask before
  // going on.
  if (IsSkipped()) return;
  if (!IsDir(kCgroupRoot + "blkio") || !IsDir(kCgroupRoot + "cpu"))
    GTEST_SKIP() << "needs cgroup v1 blkio and cpu hierarchies";
}

void CgroupLeaseTest::SetUp() {
  CgroupV1Test::SetUp();
  if (IsSkipped()) return;
  lease_ = std::make_unique<CgroupLease>();
  ASSERT_TRUE(lease_->held());
}

void CgroupLeaseTest::TearDown() {
  // TearDown also runs after a skipped SetUp, when there is no lease.
  if (lease_ != nullptr) {
    EXPECT_EQ(lease_->Release(), Lines{}) << "groups left behind";
  }
}

void WorkDirTest::SetUp() {
  RootTest::SetUp();
  if (IsSkipped()) return;
  dir_ = std::make_unique<ScopedTempDir>("kadence-work");
  work_ = dir_->path();
  ASSERT_FALSE(work_.empty());
}

}  // namespace kadence::systest
