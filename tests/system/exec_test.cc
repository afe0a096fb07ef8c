// The real binary's last step: what the command inherits, and how a failed execve is reported.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/system/harness.h"

namespace kadence::systest {
namespace {

const std::string kRun = "\"$KADENCE\" run --intensity-io 1 --intensity-cpu 1 --key on-demand ";

// The nice method, and no system-log socket: the logger stays on standard error.
Outcome onNiceWithoutSyslog(const std::string& script) {
  return InNamespace("hide_cgroups; no_syslog\n" + script);
}

using ExecSystemTest = RootTest;

struct FailureCase {
  const char* what;  // a case of scenarios/cannot_execute.sh
  const char* text;
};

TEST_F(ExecSystemTest, FailedExecIsLoggedWithTheSystemText) {
  const FailureCase cases[] = {
      {"bare-name", "no such file or directory"},   {"missing", "no such file or directory"},
      {"directory", "permission denied"},           {"no-execute-bit", "permission denied"},
      {"no-interpreter-line", "exec format error"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = onNiceWithoutSyslog(Scenario("cannot_execute", c.what + (" " + kRun)));
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(LogLines(o.err), Lines{c.text});
  }
}

TEST_F(ExecSystemTest, ArgumentListTooLongForTheCommand) {
  Outcome o = onNiceWithoutSyslog(Scenario("too_long_for_the_command", kRun));
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(LogLines(o.err), Lines{"argument list too long"});
}

// In the child of Spawn: a private mount namespace on the nice method without a system-log
// socket. /dev/log is usually a link into /run; a socket of its own is covered by the null device.
bool intoNiceNamespaceWithoutSyslog() {
  struct stat st;
  const bool devLogSocket = ::lstat("/dev/log", &st) == 0 && S_ISSOCK(st.st_mode);
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("kadence-nocg", "/sys/fs/cgroup", "tmpfs", 0, nullptr) == 0 &&
         ::mount("kadence-run", "/run", "tmpfs", 0, nullptr) == 0 &&
         (!devLogSocket || ::mount("/dev/null", "/dev/log", nullptr, MS_BIND, nullptr) == 0);
}

TEST_F(ExecSystemTest, CommandKeepsPidAndGetsTheFirstOfEachVariable) {
  const std::string probe = KADENCE_PROBE;
  const std::string probeDir = "PATH=" + probe.substr(0, probe.rfind('/'));
  // Exactly this environment, duplicates included: no shell or env tool could hand those on.
  pid_t pid = -1;
  SpawnOptions options;
  options.env = {"A=1", probeDir, "A=2", "", "B=3", "PATH=/nowhere", "NOEQ"};
  options.inChild = intoNiceNamespaceWithoutSyslog;
  options.pid = &pid;
  Outcome o = Spawn({KADENCE_BINARY, "run", "--intensity-io", "1", "--intensity-cpu", "1", "--key",
                     "on-demand", "kadence_probe", "5", ""},
                    options);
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
  Outcome o = onNiceWithoutSyslog(Scenario("own_streams", kRun));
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
