// The real binary's diagnostic log: records on real Unix-socket listeners, or standard error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "tests/system/harness.h"

namespace kadence::systest {
namespace {

// Every case runs with no cgroups (the nice method), a private /run (so /var/run/syslog and
// /var/run/log can be our listeners) and no host system-log socket at /dev/log in the way.
// syslog_listener (ns.sh) runs the sockets, then the command, then prints what they received.
const std::string kPrelude = "hide_cgroups; no_syslog\n";

// A failed exec: logs "no such file or directory" and exits 1.
const char kFailedExec[] =
    R"("$KADENCE" run --intensity-cpu 1 --intensity-io 1 --key k /nonexistent)";
// Unprivileged, so the nice value cannot be raised: the failure is logged, the probe runs.
const char kUnprivileged[] = R"("$UNPRIVILEGED" "$KADENCE" run --intensity-cpu 5 )"
                             R"(--intensity-io 1 --key k)";
// The listener escapes a line feed as "\\n"; here it is a pattern.
const char kLimitFailure[] =
    R"(failed to apply limits: could not set CPU intensity: permission denied\\n)";

// The head of a record as the listener prints it, up to and including "TAG[PID]: ".
std::string recordHead(const std::string& tag, const std::string& pid) {
  return R"(<5>(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123]\d \d\d:\d\d:\d\d )" +
         std::regex_replace(tag, std::regex(R"([.\\\[\]()*+?^$|{}])"), R"(\$&)") + R"(\[)" + pid +
         R"(\]: )";
}

// The listener's "record" and "hangup" lines.
std::string reports(const std::string& out) {
  std::string r;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(pos, end - pos);
    if (line.rfind("record ", 0) == 0 || line.rfind("hangup ", 0) == 0) r += line + "\n";
    pos = end + 1;
  }
  return r;
}

class SyslogTest : public RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    if (IsSkipped()) return;
    if (!HasPython()) GTEST_SKIP() << "needs python3 for the system-log listener";
  }
};

TEST_F(SyslogTest, DatagramRecordCarriesTagAndPid) {
  struct Case {
    const char* argv0;
    const char* tag;
  };
  const Case cases[] = {
      {"/usr/bin/kadence", "kadence"}, {"./bin/kadence/", "kadence"}, {"", "."}, {"///", "/"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv0);
    Outcome o = InNamespace(
        kPrelude + "A0='" + c.argv0 +
        R"('; syslog_listener dgram:/var/run/syslog -- bash -c 'echo pid=$$; exec -a "$1" )" +
        kFailedExec + "' - \"$A0\"");
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(o.err, "") << "nothing may go to standard error once the system log is reached";
    const std::string pid = Value(o.out, "pid");
    ASSERT_FALSE(pid.empty()) << o.out;
    EXPECT_TRUE(std::regex_match(
        reports(o.out), std::regex("record dgram /var/run/syslog " + recordHead(c.tag, pid) +
                                   R"(no such file or directory\\n\n)")))
        << o.out;
  }
}

// Datagram attempts come before stream attempts, whatever the path order. The unprivileged
// tool reaches the socket too, and its connection is not handed to the command.
TEST_F(SyslogTest, DatagramWinsOverStreamAndStaysWithTheTool) {
  Outcome o =
      InNamespace(kPrelude + R"(syslog_listener stream:/var/run/syslog dgram:/var/run/log -- )" +
                  kUnprivileged + R"( "$PROBE" 7)");
  EXPECT_EQ(o.status, 7) << o.err;
  EXPECT_EQ(o.err, "");
  const std::string pid = Value(o.out, "pid");
  ASSERT_FALSE(pid.empty()) << o.out;
  EXPECT_EQ(Value(o.out, "fds"), "0,1,2");
  EXPECT_TRUE(std::regex_match(
      reports(o.out),
      std::regex("record dgram /var/run/log " + recordHead("kadence", pid) + kLimitFailure + "\n")))
      << o.out;
}

TEST_F(SyslogTest, OnlyStreamGetsRecordsOneAfterAnother) {
  Outcome o = InNamespace(
      kPrelude + R"(syslog_listener stream:/var/run/syslog -- bash -c 'echo pid=$$; exec )" +
      kUnprivileged + " /nonexistent'");
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_EQ(o.err, "");
  const std::string pid = Value(o.out, "pid");
  ASSERT_FALSE(pid.empty()) << o.out;
  const std::string head = recordHead("kadence", pid);
  EXPECT_TRUE(std::regex_match(
      reports(o.out), std::regex("record stream /var/run/syslog " + head + kLimitFailure + head +
                                 R"(no such file or directory\\n\n)")))
      << o.out;
}

TEST_F(SyslogTest, NoSocketWritesDatedLineOnStandardError) {
  Outcome o = InNamespace(kPrelude + kFailedExec);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(LogLines(o.err), Lines{"no such file or directory"});
}

// With standard output or standard error closed, the system-log socket must not take its place:
// the tool's own output is lost with the stream, never sent to the log, and the command still
// finds the closed stream closed.
TEST_F(SyslogTest, ClosedStandardStreamsStayOutOfTheLog) {
  const struct {
    const char* name;
    const char* run;
    const char* out;  // what standard output must hold
    const char* log;  // the records, "" for none
  } cases[] = {
      {"show, output closed", R"("$KADENCE" show >&-)", "", ""},
      {"show, both closed", R"("$KADENCE" show >&- 2>&-)", "", ""},
      {"flag error, error closed", R"("$KADENCE" run --intensity-cpu x 2>&-)", "Usage:", ""},
      {"command, both closed",
       R"(PROBE_REPORT="$d/report" "$KADENCE" run --intensity-cpu 1 --intensity-io 1 --key k )"
       R"("$PROBE" >&- 2>&-; echo status=$?; sed 's/^/probe-/' "$d/report")",
       "status=0", ""},
      {"failure, both closed",
       R"("$UNPRIVILEGED" )"
       R"("$KADENCE" run --intensity-cpu 5 --intensity-io 1 --key k /nonexistent >&- 2>&-)",
       "", "record dgram /var/run/syslog <5>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string run = std::regex_replace(c.run, std::regex("'"), "'\\''");
    Outcome o = InNamespace(kPrelude + R"(export d=$(mktemp -d); chmod 755 "$d"
syslog_listener dgram:/var/run/syslog -- bash -c ')" +
                            run + R"('
rm -r "$d")");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out.rfind(c.out, 0), 0u) << o.out;
    const std::string log = reports(o.out);
    if (*c.log == '\0') {
      EXPECT_EQ(log, "") << "the tool's own output went to the system log";
    } else {
      // Two records, the limit failure and the failed execve, and nothing else.
      EXPECT_TRUE(std::regex_match(
          log, std::regex("(record dgram /var/run/syslog " + recordHead("kadence", "\\d+") +
                          "[A-Za-z :]+\\\\n\n){2}")))
          << log;
    }
    if (Value(o.out, "status") == "0") {
      EXPECT_EQ(Value(o.out, "probe-fds"), "0");
    }
  }
}

// A daemon that hangs up: the tool's send fails with EPIPE, which must not kill it by SIGPIPE
// (its disposition stays the default, as the command shows); the command runs and its status
// is the run's. The listener stops the tool while it closes the connection, so the close is
// known to come first; a run where the tool was quicker is tried again.
TEST_F(SyslogTest, HangupDoesNotKillTheTool) {
  bool closedFirst = false;
  for (int attempt = 0; attempt < 10 && !closedFirst; ++attempt) {
    Outcome o = InNamespace(kPrelude + R"(syslog_listener hangup:/var/run/syslog -- )" +
                            kUnprivileged + R"( "$PROBE" 7)");
    ASSERT_EQ(o.status, 7) << o.out << o.err;
    EXPECT_EQ(o.err, "");
    ASSERT_FALSE(Value(o.out, "pid").empty()) << o.out;
    const unsigned long ignored = std::strtoul(Value(o.out, "sigign").c_str(), nullptr, 16);
    EXPECT_EQ(ignored & (1ul << (13 - 1)), 0ul) << "SIGPIPE ignored: " << Value(o.out, "sigign");
    closedFirst = reports(o.out).find("hangup /var/run/syslog before-send\n") != std::string::npos;
  }
  EXPECT_TRUE(closedFirst) << "the listener never closed a connection before the tool sent";
}

}  // namespace
}  // namespace kadence::systest
