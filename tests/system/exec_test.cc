// The real binary's last step: what the command inherits, and how a failed execve is reported.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/system/harness.h"

namespace kadence::systest {
namespace {

const std::string kRun = "\"$KADENCE\" run --intensity-io 1 --intensity-cpu 1 --key on-demand ";

// The nice method, and no system-log socket: the logger stays on standard error. /dev/log is
// usually a link into /run; a socket of its own is covered by the null device.
Outcome onNiceWithoutSyslog(const std::string& script) {
  return InNamespace(
      "hide_cgroups; private_run; if [ -e /dev/log ]; then mount --bind /dev/null /dev/log; fi\n" +
      script);
}

class ExecSystemTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "needs root for mount namespaces";
  }
};

struct FailureCase {
  const char* what;
  const char* command;  // run in "/" with $d holding the files below
  const char* text;
};

TEST_F(ExecSystemTest, FailedExecIsLoggedWithTheSystemText) {
  const FailureCase cases[] = {
      {"bare name on no PATH directory and not in the working directory", "kadence-no-such-command",
       "no such file or directory"},
      {"missing path", "\"$d/missing\"", "no such file or directory"},
      {"directory", "\"$d\"", "permission denied"},
      {"file without execute bits", "\"$d/noexec\"", "permission denied"},
      {"script without interpreter line", "\"$d/script\"", "exec format error"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = onNiceWithoutSyslog(
        "d=$(mktemp -d); printf 'echo ran\\n' >\"$d/noexec\"; chmod 644 \"$d/noexec\"\n"
        "printf 'echo ran\\n' >\"$d/script\"; chmod 755 \"$d/script\"\n"
        "cd /; " +
        kRun + c.command + " arg; st=$?; rm -rf \"$d\"; exit $st");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(LogLines(o.err), Lines{c.text});
  }
}

TEST_F(ExecSystemTest, ArgumentListTooLongForTheCommand) {
  Outcome o = onNiceWithoutSyslog(TooLongForTheCommandScript(kRun));
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(LogLines(o.err), Lines{"argument list too long"});
}

// Runs argv with exactly the environment `env`, duplicates included (no shell or env tool can
// hand those on), in a private mount namespace on the nice method without a system-log socket.
// The child starts with only 0, 1 and 2 open, whatever the test runner leaked. Returns the
// child's pid beside its outcome.
Outcome runWithEnvironment(std::vector<std::string> argv, std::vector<std::string> env,
                           pid_t* childPid) {
  Outcome o;
  std::vector<char*> a, e;
  for (std::string& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (std::string& s : env) e.push_back(s.data());
  e.push_back(nullptr);
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) return o;
  struct stat st;
  const bool devLogSocket = ::lstat("/dev/log", &st) == 0 && S_ISSOCK(st.st_mode);

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devNull < 0 || ::dup2(devNull, 0) < 0 || ::dup2(outPipe[1], 1) < 0 ||
        ::dup2(errPipe[1], 2) < 0)
      ::_exit(120);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("kadence-nocg", "/sys/fs/cgroup", "tmpfs", 0, nullptr) != 0 ||
        ::mount("kadence-run", "/run", "tmpfs", 0, nullptr) != 0 ||
        (devLogSocket && ::mount("/dev/null", "/dev/log", nullptr, MS_BIND, nullptr) != 0))
      ::_exit(121);
    ::execve(a[0], a.data(), e.data());
    ::_exit(122);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (pid > 0) {
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* bufs[2] = {&o.out, &o.err};
    for (int open = 2; open > 0;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          bufs[i]->append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          fds[i].fd = -1;
          --open;
        }
      }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    *childPid = pid;
  }
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  return o;
}

TEST_F(ExecSystemTest, CommandKeepsPidAndGetsTheFirstOfEachVariable) {
  const std::string probe = KADENCE_PROBE;
  const std::string probeDir = "PATH=" + probe.substr(0, probe.rfind('/'));
  pid_t pid = -1;
  Outcome o =
      runWithEnvironment({KADENCE_BINARY, "run", "--intensity-io", "1", "--intensity-cpu", "1",
                          "--key", "on-demand", "kadence_probe", "5", ""},
                         {"A=1", probeDir, "A=2", "", "B=3", "PATH=/nowhere", "NOEQ"}, &pid);
  EXPECT_EQ(o.status, 5) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(Value(o.out, "pid"), std::to_string(pid));
  EXPECT_EQ(Value(o.out, "fds"), "0,1,2");
  // Argument 0 is the name as given, not the path the lookup found on the first PATH.
  EXPECT_EQ(Values(o.out, "argv"), (std::vector<std::string>{"kadence_probe", "5", ""}));
  EXPECT_EQ(Values(o.out, "env"), (std::vector<std::string>{"A=1", probeDir, "B=3", "NOEQ"}));
}

TEST_F(ExecSystemTest, CommandWritesToTheToolsOwnStreams) {
  // Standard output to a file, standard error to a pipe: the command finds exactly those.
  Outcome o = onNiceWithoutSyslog(
      "f=$(mktemp)\n" + kRun +
      "/bin/sh -c 'echo out=stdout; echo err=stderr >&2; "
      "echo fd0=$(readlink /proc/$$/fd/0) fd1=$(readlink /proc/$$/fd/1) "
      "fd2=$(readlink /proc/$$/fd/2) >&2' 2>&1 >\"$f\" </dev/zero | sed 's/^/pipe-/'\n"
      "echo file=$f; sed 's/^/file-/' \"$f\"; rm -f \"$f\"");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(Value(o.out, "file-out"), "stdout");
  EXPECT_EQ(Value(o.out, "pipe-err"), "stderr");
  EXPECT_TRUE(std::regex_match(
      Value(o.out, "pipe-fd0"),
      std::regex("/dev/zero fd1=" + Value(o.out, "file") + R"( fd2=pipe:\[\d+\])")))
      << o.out;
}

}  // namespace
}  // namespace kadence::systest
