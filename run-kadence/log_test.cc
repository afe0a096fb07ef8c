// Tests of the log line and record formats and of the system-log writer on real Unix sockets.
#include "run-kadence/log.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <thread>

#include "tests/support/temp_dir.h"

namespace kadence {
namespace {

TEST(SyslogTagTest, BaseNameOfArgumentZero) {
  struct Case {
    const char* argv0;
    const char* want;
  };
  const Case cases[] = {
      {"/usr/bin/kadence", "kadence"},
      {"./bin/kadence/", "kadence"},
      {"kadence", "kadence"},
      {"run-k//", "run-k"},
      {"a//b", "b"},
      {"", "."},
      {"///", "/"},
      {"/", "/"},
      {nullptr, "kadence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv0 == nullptr ? "(null)" : c.argv0);
    EXPECT_EQ(syslogTag(c.argv0), c.want);
  }
}

std::tm at(int year, int month, int day, int hour, int min, int sec) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  return t;
}

TEST(SyslogRecordTest, Layout) {
  struct Case {
    std::tm when;
    const char* tag;
    int pid;
    const char* line;
    const char* want;
  };
  const Case cases[] = {
      {at(2024, 3, 5, 14, 3, 7), "kadence", 4242, "cgroup not found, creating new\n",
       "<5>Mar  5 14:03:07 kadence[4242]: cgroup not found, creating new\n"},
      {at(2023, 12, 15, 0, 0, 0), "k", 1, "no line feed",
       "<5>Dec 15 00:00:00 k[1]: no line feed\n"},
      {at(2024, 1, 31, 23, 59, 59), ".", 4194304, "a\nb\n",
       "<5>Jan 31 23:59:59 .[4194304]: a\nb\n"},
      {at(2024, 7, 9, 9, 8, 1), "kadence", 7, "", "<5>Jul  9 09:08:01 kadence[7]: \n"},
      {at(2024, 7, 9, 9, 8, 1), "kadence", 7, "\n", "<5>Jul  9 09:08:01 kadence[7]: \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(syslogRecord(c.when, c.tag, c.pid, c.line), c.want);
  }
}

TEST(CutRecordTest, KeepsTheStartAndSaysHowMuchWentMissing) {
  const std::string record = "<5>Mar  5 14:03:07 kadence[1]: " + std::string(2000, 'x') + "\n";
  EXPECT_EQ(cutRecord(record, record.size()), record);
  const std::string cut = cutRecord(record, 1024);
  EXPECT_LE(cut.size(), 1024u);
  EXPECT_EQ(cut.substr(0, 984), record.substr(0, 984));
  EXPECT_EQ(cut.substr(984), "... [" + std::to_string(record.size() - 1 - 984) + " bytes cut]\n");
  // A character of several bytes across the cut goes whole.
  const std::string wide = std::string(982, 'a') + "\xE2\x82\xAC" + std::string(2000, 'b') + "\n";
  EXPECT_EQ(cutRecord(wide, 1024).substr(982, 4), "... ");
}

TEST(StderrLineTest, Layout) {
  EXPECT_EQ(stderrLine(at(2024, 3, 5, 14, 3, 7), "failed to apply limits: x"),
            "2024/03/05 14:03:07 failed to apply limits: x\n");
  EXPECT_EQ(stderrLine(at(2024, 12, 31, 0, 0, 9), "ends\n"), "2024/12/31 00:00:09 ends\n");
  EXPECT_EQ(stderrLine(at(2024, 1, 1, 1, 2, 3), ""), "2024/01/01 01:02:03 \n");
  EXPECT_EQ(stderrLine(at(987, 1, 1, 1, 2, 3), "a\nb"), "0987/01/01 01:02:03 a\nb\n");
}

// Standard error is a pipe whose reader is gone: the line is lost, and the process is neither
// killed by SIGPIPE nor left with one pending or with a changed signal mask. Exits with 0 when
// all is well.
void logOnBrokenStandardError() {
  int p[2];
  if (::pipe(p) != 0 || ::close(p[0]) != 0 || ::dup2(p[1], STDERR_FILENO) < 0) std::_Exit(3);
  sigset_t before, after, pending;
  ::sigprocmask(SIG_SETMASK, nullptr, &before);
  LogMessage("failed to apply limits: x");
  ::sigprocmask(SIG_SETMASK, nullptr, &after);
  ::sigpending(&pending);
  if (sigismember(&pending, SIGPIPE) == 1) std::_Exit(4);
  if (sigismember(&after, SIGPIPE) != sigismember(&before, SIGPIPE)) std::_Exit(5);
  std::_Exit(0);
}

TEST(LogMessageTest, BrokenPipeOnStandardErrorIsIgnored) {
  EXPECT_EXIT(logOnBrokenStandardError(), testing::ExitedWithCode(0), "");
}

// A temporary directory for listening sockets, removed with everything in it.
class SyslogWriterTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  std::string path(const char* name) const { return dir_.path() + "/" + name; }

  // A socket bound (and for a stream, listening) at path.
  UniqueFd listen(int type, const std::string& p) {
    UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
    ::unlink(p.c_str());
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << p;
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd.get(), 8), 0);
    }
    return fd;
  }

  // Everything queued on fd now: one datagram, or what a stream holds.
  static std::string receive(int fd) {
    std::string got(1 << 16, '\0');
    const ssize_t n = ::recv(fd, got.data(), got.size(), MSG_DONTWAIT);
    got.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return got;
  }

  // A connection waits to be accepted on the listener.
  static bool pending(int listener) {
    pollfd p{listener, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

  static UniqueFd accept(int listener) {
    return UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  }

  static std::string recordOf(const std::string& line) {
    static const std::regex kHead(R"(<5>[A-Z][a-z]{2} [ 123]\d \d\d:\d\d:\d\d )");
    std::smatch m;
    const std::string head = "tag[" + std::to_string(::getpid()) + "]: ";
    if (!std::regex_search(line, m, kHead) || m.position(0) != 0) return "bad head: " + line;
    if (line.compare(static_cast<size_t>(m.length(0)), head.size(), head) != 0)
      return "bad tag: " + line;
    return line.substr(static_cast<size_t>(m.length(0)) + head.size());
  }

  ScopedTempDir dir_{"kadence-log", "/tmp/"};
};

TEST_F(SyslogWriterTest, FirstAddressThatConnectsWins) {
  UniqueFd stream = listen(SOCK_STREAM, path("stream"));
  UniqueFd dgram = listen(SOCK_DGRAM, path("dgram"));
  SyslogWriter w("tag", {{SOCK_DGRAM, path("missing")},
                         {SOCK_DGRAM, path("stream")},  // wrong socket type
                         {SOCK_DGRAM, path("dgram")},
                         {SOCK_STREAM, path("stream")}});
  ASSERT_FALSE(w.Connect());
  w.Write("one\n");
  w.Write("two\nlines\n");
  EXPECT_EQ(recordOf(receive(dgram.get())), "one\n");
  EXPECT_EQ(recordOf(receive(dgram.get())), "two\nlines\n");
  EXPECT_EQ(receive(dgram.get()), "");
  EXPECT_FALSE(pending(stream.get())) << "the stream was tried although a datagram connected";
}

// The attempts that find no socket, or a socket file no one holds any more, leave the socket
// they tried unconnected; the next path of the same type connects with it.
TEST_F(SyslogWriterTest, RefusedAttemptsGiveWayToTheNextPath) {
  for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
    SCOPED_TRACE(type == SOCK_DGRAM ? "datagram" : "stream");
    { UniqueFd gone = listen(type, path("stale")); }
    UniqueFd live = listen(type, path("live"));
    SyslogWriter w("tag", {{type, path("missing")}, {type, path("stale")}, {type, path("live")}});
    ASSERT_FALSE(w.Connect());
    w.Write("one\n");
    if (type == SOCK_DGRAM) {
      EXPECT_EQ(recordOf(receive(live.get())), "one\n");
    } else {
      UniqueFd conn = accept(live.get());
      EXPECT_EQ(recordOf(receive(conn.get())), "one\n");
    }
  }
}

TEST_F(SyslogWriterTest, NothingListens) {
  SyslogWriter w("tag", {{SOCK_DGRAM, path("missing")}, {SOCK_STREAM, path("missing")}});
  Status err = w.Connect();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "Unix syslog delivery error");
  w.Write("dropped\n");  // no daemon: nothing happens
}

// Records follow one another on a stream, each whole, also one larger than the socket buffers.
TEST_F(SyslogWriterTest, StreamCarriesWholeRecords) {
  UniqueFd listener = listen(SOCK_STREAM, path("log"));
  const std::string big(1 << 20, 'x');
  auto w = std::make_unique<SyslogWriter>(
      "tag", std::vector<SyslogAddress>{{SOCK_DGRAM, path("log")}, {SOCK_STREAM, path("log")}});
  ASSERT_FALSE(w->Connect());
  // The connection waits in the backlog, so the reader's accept returns at once.
  std::string got;
  std::thread reader([&] {
    UniqueFd conn = accept(listener.get());
    char buf[65536];
    ssize_t n;
    while ((n = RetryOnEintr([&] { return ::read(conn.get(), buf, sizeof buf); })) > 0)
      got.append(buf, static_cast<size_t>(n));
  });
  w->Write("one\n");
  w->Write(big + "\n");
  w->Write("three\n");
  w.reset();  // closes the connection: the reader sees its end
  reader.join();
  std::vector<std::string> records;
  size_t start = 0;
  for (size_t end; (end = got.find("\n<5>", start)) != std::string::npos; start = end + 1)
    records.push_back(got.substr(start, end + 1 - start));
  records.push_back(got.substr(start));
  ASSERT_EQ(records.size(), 3u) << got.substr(0, 200);
  EXPECT_EQ(recordOf(records[0]), "one\n");
  EXPECT_TRUE(recordOf(records[1]) == big + "\n") << records[1].substr(0, 200);
  EXPECT_EQ(recordOf(records[2]), "three\n");
}

// The daemon closed our connection: the send fails with EPIPE, which must not raise SIGPIPE
// (that would end this test binary), and the record goes out on a fresh connection.
TEST_F(SyslogWriterTest, PeerHangsUpOnStream) {
  struct sigaction pipeAction {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &pipeAction), 0);
  ASSERT_EQ(pipeAction.sa_handler, SIG_DFL) << "SIGPIPE must have its default action here";

  UniqueFd listener = listen(SOCK_STREAM, path("log"));
  SyslogWriter w("tag", {{SOCK_STREAM, path("log")}});
  ASSERT_FALSE(w.Connect());
  accept(listener.get()).reset();  // accepted and closed at once
  w.Write("after hangup\n");
  UniqueFd again = accept(listener.get());
  ASSERT_TRUE(again.valid());
  EXPECT_EQ(recordOf(receive(again.get())), "after hangup\n");
}

// The daemon went away (a line is lost) and came back on the same path (lines arrive again).
TEST_F(SyslogWriterTest, DaemonGoesAwayAndComesBack) {
  UniqueFd first = listen(SOCK_DGRAM, path("log"));
  SyslogWriter w("tag", {{SOCK_DGRAM, path("log")}});
  ASSERT_FALSE(w.Connect());
  w.Write("before\n");
  EXPECT_EQ(recordOf(receive(first.get())), "before\n");

  first.reset();
  ::unlink(path("log").c_str());
  w.Write("lost\n");

  UniqueFd second = listen(SOCK_DGRAM, path("log"));
  w.Write("back\n");
  EXPECT_EQ(recordOf(receive(second.get())), "back\n");
  EXPECT_EQ(receive(second.get()), "");
}

}  // namespace
}  // namespace kadence
