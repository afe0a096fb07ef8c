// The real binary on a faked kernel-container host: stand-in tools in a private mount namespace.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/harness.h"

namespace kadence::systest {
namespace {

// Runs in a fresh, empty work directory that the namespace covers with a tmpfs; the directory
// itself is the only trace outside, and it goes after the test.
class KRTSystemTest : public WorkDirTest {
 protected:
  // `setup` is a list of krt_ns.sh calls joined with "&&"; `action` runs after it, with the
  // probe's directory first on PATH.
  Outcome onHost(const std::string& setup, const std::string& action) {
    return InNamespace(KrtHost(work_) + setup + " || exit 91\n" + action);
  }

  // Runs the tool with the given arguments, printing its pid first and, after it, its exit
  // status and what the stand-ins recorded.
  Outcome runOnHost(const std::string& setup, const std::string& args) {
    return onHost(setup, "sh -c 'echo kpid=$$; exec \"$KADENCE\" \"$@\"' kadence " + args +
                             "\necho status=$?\nkrt_records");
  }
};

// Everything a host with the facility has, apart from the /proc mode.
std::string fullHost(const std::string& procMode, const std::string& releaseLines,
                     const std::string& tools = "") {
  return "krt_tools " + tools + " && krt_release " + releaseLines +
         " && no_syslog && hide_cgroups && krt_proc " + procMode;
}

// The control tool's arguments for a run at the levels: CPU percent, I/O in KiB/s, operations/s.
Lines controlToolArgs(unsigned cpu, unsigned io) {
  const Intensity& c = LevelRow(cpu);
  const Intensity& i = LevelRow(io);
  return {"/usr/sbin/krtctl",
          "set",
          "255",
          "--speed=" + std::to_string(c.cpu.percent) + "%",
          "--io=" + std::to_string(i.io.bytesPerSecond / 1024),
          "--iops=" + std::to_string(i.io.opsPerSecond),
          "--vmem=0",
          "--pmem=0",
          "--nproc=0",
          "--maxEntryProcs=0",
          "--save-all-parameters"};
}

TEST_F(KRTSystemTest, ShowChoosesKrtOnlyWithListFileAndReleaseId) {
  const struct {
    const char* name;
    const char* proc;
    const char* release;
    const char* out;
  } cases[] = {
      {"list and id", "list", "ID=tarnwoodos", "krt\n"},
      {"upper-case id", "list", "ID=TARNWOODOS", "krt\n"},
      {"quoted id among other lines", "list", "'NAME=\"Tarnwood OS\"' 'ID=\"tarnwoodos\"'",
       "krt\n"},
      {"other id", "list", "ID=debian", "nice\n"},
      {"no id", "list", "NAME=tarnwoodos", "nice\n"},
      {"no list file", "none", "ID=tarnwoodos", "nice\n"},
      {"dangling list file", "dangling", "ID=tarnwoodos", "nice\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = onHost(fullHost(c.proc, c.release), "\"$KADENCE\" show");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
  }
}

TEST_F(KRTSystemTest, RunSetsContainerLimitsAndBecomesTheWrapper) {
  const struct {
    const char *cpu, *io;
    Lines ctl;
  } cases[] = {
      {"1", "7", controlToolArgs(1, 7)},
      {"3", "3", controlToolArgs(3, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cpu) + "/" + c.io);
    // The command is a bare name, and its arguments look like the tools' options.
    Outcome o = runOnHost(fullHost("list", "ID=tarnwoodos"),
                          std::string("run --intensity-cpu ") + c.cpu + " --intensity-io " + c.io +
                              " --key krt-test kadence_probe 7 -n 255 --speed=1%");
    EXPECT_EQ(Value(o.out, "status"), "7") << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(Values(o.out, "ctl"), c.ctl);
    EXPECT_EQ(Values(o.out, "wrapper"), (Lines{"/bin/krt_suwrapper", "-n", "255", "kadence_probe",
                                               "7", "-n", "255", "--speed=1%"}));
    EXPECT_EQ(Values(o.out, "argv"), (Lines{"kadence_probe", "7", "-n", "255", "--speed=1%"}));
    EXPECT_EQ(Value(o.out, "pid"), Value(o.out, "kpid"));
    EXPECT_EQ(o.out.find("krtctl stand-in"), std::string::npos) << o.out;
  }
}

TEST_F(KRTSystemTest, FailedLimitIsLoggedAndThePlainCommandRuns) {
  const struct {
    const char* name;
    std::string setup;
    const char* log;
  } cases[] = {
      {"status and a line",
       fullHost("list", "ID=tarnwoodos") + " && krt_fail 3 $'container 255 is busy\\n'",
       "could not limit with krt: exit status 3: container 255 is busy"},
      {"status alone", fullHost("list", "ID=tarnwoodos") + " && krt_fail 1",
       "could not limit with krt: exit status 1: "},
      {"killed", fullHost("list", "ID=tarnwoodos") + " && krt_fail kill",
       "could not limit with krt: signal: killed: "},
      {"missing tool", fullHost("list", "ID=tarnwoodos", "noctl"),
       "could not limit with krt: fork/exec /usr/sbin/krtctl: no such file or directory: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = runOnHost(
        c.setup, "run --intensity-cpu 1 --intensity-io 7 --key krt-test kadence_probe 5 x");
    EXPECT_EQ(Value(o.out, "status"), "5") << o.err;
    EXPECT_EQ(LogLines(o.err), Lines{std::string("failed to apply limits: ") + c.log});
    // Plain: looked up on PATH and run in place, never through the wrapper.
    EXPECT_EQ(Values(o.out, "wrapper"), Lines{});
    EXPECT_EQ(Values(o.out, "argv"), (Lines{"kadence_probe", "5", "x"}));
    EXPECT_EQ(Value(o.out, "pid"), Value(o.out, "kpid"));
    EXPECT_EQ(o.out.find("krtctl stand-in"), std::string::npos) << o.out;
    if (std::string(c.name) != "missing tool") {
      EXPECT_EQ(Values(o.out, "ctl"), controlToolArgs(1, 7));
    }
  }
}

}  // namespace
}  // namespace kadence::systest
