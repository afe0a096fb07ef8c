// The real binary on the nice method: what the executed command inherits.
#include <gtest/gtest.h>

#include "tests/system/harness.h"

namespace kadence::systest {
namespace {

// Runs in a namespace without cgroup hierarchies, so the priority method is chosen, from nice
// value 0 whatever the test runner's own nice value is.
Outcome onNice(const std::string& script) {
  return InNamespace("hide_cgroups; renice -n 0 -p $$ >/dev/null\n" + script);
}

const char kUnprivileged[] = "\"$UNPRIVILEGED\" ";

// The I/O priority a level's command gets: the best-effort class (2) with the level's data.
std::string ioPriority(unsigned level) {
  return std::to_string(2 << 13 | LevelRow(level).io.priorityData);
}

using NiceRunTest = RootTest;

TEST_F(NiceRunTest, ShowPrintsNice) {
  Outcome o = onNice("\"$KADENCE\" show extra words");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "nice\n");
  EXPECT_EQ(o.err, "");
}

struct LevelCase {
  const char* who;  // "" for root, else a setpriv prefix
  unsigned level;
};

TEST_F(NiceRunTest, CommandInheritsPidPrioritiesStreamsAndStatus) {
  const LevelCase cases[] = {{"", 1}, {"", 7}, {kUnprivileged, 1}, {kUnprivileged, 3}};
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(std::string(c.who) + "level " + std::to_string(c.level));
    const std::string level = std::to_string(c.level);
    Outcome o = onNice(std::string(c.who) + "bash -c 'echo shell=$$; exec \"$KADENCE\" run " +
                       "--intensity-cpu " + level + " --intensity-io " + level +
                       " --key on-demand \"$PROBE\" 7'");
    EXPECT_EQ(o.status, 7);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(Value(o.out, "pid"), Value(o.out, "shell"));
    EXPECT_EQ(Value(o.out, "nice"), std::to_string(LevelRow(c.level).cpu.nice));
    EXPECT_EQ(Value(o.out, "ioprio"), ioPriority(c.level));
    EXPECT_EQ(Value(o.out, "fds"), "0,1,2");
    EXPECT_EQ(Values(o.out, "argv"), (std::vector<std::string>{Value(o.out, "argv"), "7"}));
  }
}

TEST_F(NiceRunTest, YieldKeepsTheLevelsPriorities) {
  Outcome o = onNice(
      "\"$KADENCE\" run --yield --intensity-cpu 2 --intensity-io 2 --key k "
      "\"$PROBE\" 3");
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(LogLines(o.err), Lines{"could not yield: the nice method has no pressure stall "
                                   "information per group to follow; the levels' limits stay "
                                   "fixed"});
  EXPECT_EQ(Value(o.out, "nice"), std::to_string(LevelRow(2).cpu.nice));
  EXPECT_EQ(Value(o.out, "ioprio"), ioPriority(2));
}

TEST_F(NiceRunTest, UnprivilegedCpuFailureIsLoggedAndLeavesIoPriorityAsInherited) {
  Outcome direct = onNice(std::string(kUnprivileged) + "\"$PROBE\"");
  Outcome o = onNice(std::string(kUnprivileged) +
                     "\"$KADENCE\" run --intensity-cpu 5 --intensity-io 1 --key k \"$PROBE\"");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(LogLines(o.err),
            Lines{"failed to apply limits: could not set CPU intensity: permission denied"});
  EXPECT_EQ(Value(o.out, "nice"), "0");
  EXPECT_EQ(Value(o.out, "ioprio"), Value(direct.out, "ioprio"));
}

TEST_F(NiceRunTest, SignalStateAndStreamsAreTheCallers) {
  // Ignored signals and the blocked mask set by the caller reach the command unchanged.
  const std::string prelude = "trap '' INT HUP; ";
  Outcome direct = onNice(prelude + "\"$PROBE\"");
  Outcome o =
      onNice(prelude + "\"$KADENCE\" run --intensity-cpu 1 --intensity-io 1 --key k \"$PROBE\"");
  EXPECT_EQ(Value(o.out, "sigign"), Value(direct.out, "sigign"));
  EXPECT_EQ(Value(o.out, "sigblk"), Value(direct.out, "sigblk"));

  // Output to a file, standard error closed: the command still gets exactly those.
  Outcome f = onNice(
      "out=$(mktemp); \"$KADENCE\" run --intensity-cpu 1 --intensity-io 1 --key k \"$PROBE\" "
      ">\"$out\" 2>&-; echo status=$?; cat \"$out\"; rm -f \"$out\"");
  EXPECT_EQ(Value(f.out, "status"), "0");
  EXPECT_EQ(Value(f.out, "fds"), "0,1");
}

// The runs as user 65534 work wherever the project lies, also where other users cannot reach
// it: here the binary and the probe sit in a directory closed to them, as in a clone under a
// private home. Run directly, the unprivileged tool cannot execute the probe there;
// "$UNPRIVILEGED" runs copies.
TEST_F(NiceRunTest, UnprivilegedRunFromAPlaceOthersCannotReach) {
  Outcome o = onNice(Scenario("unprivileged_from_a_closed_place"));
  EXPECT_EQ(Value(o.out, "status"), "7") << o.err;
  EXPECT_EQ(Value(o.out, "nice"), std::to_string(LevelRow(1).cpu.nice));
  EXPECT_EQ(Value(o.out, "direct"), "1") << "the place was reachable after all";
}

}  // namespace
}  // namespace kadence::systest
