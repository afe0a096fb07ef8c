// Tests: PATH lookup, the environment list, execve failures and child runs.
#include "run-kadence/exec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/scoped_override.h"
#include "tests/support/temp_dir.h"
#include "utils/fd.h"

extern char** environ;

namespace kadence {
namespace {

namespace fs = std::filesystem;

// A process environment of the test's choosing, duplicates included, for the scope's lifetime.
class FakeEnviron {
 public:
  explicit FakeEnviron(std::vector<std::string> entries) : entries_(std::move(entries)) {
    for (std::string& e : entries_) ptrs_.push_back(e.data());
    ptrs_.push_back(nullptr);
    swap_.emplace(environ, ptrs_.data());
  }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> ptrs_;
  std::optional<ScopedOverride<char**>> swap_;
};

void writeFile(const fs::path& p, const std::string& text, mode_t mode) {
  std::ofstream(p) << text;
  ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
}

// A scratch tree, entered as the working directory for relative PATH entries:
//   dir/ls      a directory        noexec/ls  mode 0644     dangling/ls  a symlink to nothing
//   good/ls     mode 0755          other/ls   mode 0601     link/ls      a symlink to good/ls
//   ls          mode 0755          script     0755, no "#!" line
class ExecTreeTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    root_ = dir_.path();
    for (const char* d : {"dir/ls", "noexec", "dangling", "good", "other", "link"})
      fs::create_directories(root_ / d);
    writeFile(root_ / "noexec/ls", "#!/bin/sh\n", 0644);
    fs::create_symlink(root_ / "missing", root_ / "dangling/ls");
    writeFile(root_ / "good/ls", "#!/bin/sh\n", 0755);
    writeFile(root_ / "other/ls", "#!/bin/sh\n", 0601);
    fs::create_symlink("../good/ls", root_ / "link/ls");
    writeFile(root_ / "ls", "#!/bin/sh\n", 0755);
    writeFile(root_ / "script", "echo no interpreter line\n", 0755);
    cwd_.reset(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(cwd_.valid());
    ASSERT_EQ(::chdir(root_.c_str()), 0);
  }
  void TearDown() override {
    if (cwd_.valid()) {
      EXPECT_EQ(::fchdir(cwd_.get()), 0);
    }
  }

  // "@" stands for the scratch root.
  std::string at(const std::string& s) const {
    std::string out;
    for (char ch : s) out += ch == '@' ? root_.string() : std::string(1, ch);
    return out;
  }

  ScopedTempDir dir_{"kadence-exec"};
  fs::path root_;
  UniqueFd cwd_;
};

struct LookCase {
  const char* pathVar;
  const char* want;  // null: nothing found
};

TEST_F(ExecTreeTest, LookPath) {
  const LookCase cases[] = {
      // A directory, a file without execute bits and a dangling link are passed over.
      {"@/dir:@/noexec:@/dangling:@/good", "@/good/ls"},
      {"@/dir:@/noexec:@/dangling", nullptr},
      {"@/other", "@/other/ls"},       // any execute bit, whoever runs the tool
      {"@/link:@/good", "@/link/ls"},  // links are followed but not resolved in the result
      {"/nonexistent:@/good", "@/good/ls"},
      // Cleaned as text: slashes, "." and ".." without looking at the disk.
      {"@//good/./", "@/good/ls"},
      {"@/nosuch/../good", "@/good/ls"},
      // Empty entries and "." stand for the working directory and give the bare name.
      {":@/good", "ls"},
      {"@/dir::@/good", "ls"},
      {"@/dir:", "ls"},
      {".", "ls"},
      // Relative entries stay relative.
      {"good", "good/ls"},
      {"./good/", "good/ls"},
      {"dir/../good", "good/ls"},
  };
  for (const LookCase& c : cases) {
    SCOPED_TRACE(c.pathVar);
    const std::optional<std::string> got = LookPath("ls", at(c.pathVar));
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << *got;
    } else {
      EXPECT_EQ(got.value_or("<none>"), at(c.want));
    }
  }
  // Without a PATH value nothing is searched, not even the working directory that holds ls.
  EXPECT_FALSE(LookPath("ls", ""));
}

struct MakeCase {
  std::vector<std::string> env;
  const char* name;
  const char* wantPath;
  bool wantFailed;
};

TEST_F(ExecTreeTest, MakeCommandLooksUpTheFirstPath) {
  const MakeCase cases[] = {
      {{"HOME=/", "PATH=@/good", "PATH=@/other"}, "ls", "@/good/ls", false},
      {{"PATH=@/dir:@/other"}, "ls", "@/other/ls", false},
      {{"PATH=@/dir"}, "ls", "ls", true},
      {{"HOME=/"}, "ls", "ls", true},                // no PATH: no default search path
      {{"PATH=", "PATH=@/good"}, "ls", "ls", true},  // the first, empty, PATH counts
      {{"PATH=@/good"}, "./ls", "./ls", false},      // a name with "/" is kept unchanged
      {{"PATH=@/good"}, "nosuch/ls", "nosuch/ls", false},
      {{"PATH=@/good"}, "", "", false},
  };
  for (const MakeCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " with " + at(c.env.back()));
    std::vector<std::string> env;
    for (const std::string& e : c.env) env.push_back(at(e));
    FakeEnviron fake(env);
    const Command cmd = MakeCommand(c.name, {"-l", "x"});
    EXPECT_EQ(cmd.path, at(c.wantPath));
    EXPECT_EQ(cmd.args, (std::vector<std::string>{c.name, "-l", "x"}));
    EXPECT_EQ(cmd.lookupFailed, c.wantFailed);
  }
}

TEST(EnvironmentTest, FirstOccurrenceWinsAndEmptyEntriesGo) {
  const std::vector<std::string> env = {"A=1", "A=2", "",   "B=3",  "NOEQ", "NOEQ",
                                        "A=",  "=x",  "=y", "C==1", "C=2",  "B"};
  const std::vector<std::string> want = {"A=1", "B=3", "NOEQ", "NOEQ", "=x", "C==1", "B"};
  EXPECT_EQ(DedupEnvironment(env), want);
  FakeEnviron fake(env);
  EXPECT_EQ(EnvironmentList(), want);
}

struct ExecveCase {
  const char* what;
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  const char* want;
};

TEST_F(ExecTreeTest, ExecveReturnsTheSystemText) {
  // Every case must fail: a wrong success would replace the test process. The NUL cases point at
  // the script, so a missing NUL check shows up as "exec format error" instead.
  const std::string script = at("@/script");
  const ExecveCase cases[] = {
      {"missing", at("@/missing"), {"x"}, {}, "no such file or directory"},
      {"bare name", "nosuch-kadence-cmd", {"x"}, {}, "no such file or directory"},
      {"directory", at("@/dir"), {"x"}, {}, "permission denied"},
      {"no execute bit", at("@/noexec/ls"), {"ls"}, {}, "permission denied"},
      {"no interpreter line", script, {"script"}, {"A=1"}, "exec format error"},
      {"NUL in path", script + std::string("\0x", 2), {"x"}, {}, "invalid argument"},
      {"NUL in argument", script, {"x", std::string("a\0b", 3)}, {}, "invalid argument"},
      {"NUL in environment", script, {"x"}, {std::string("A=\0", 3)}, "invalid argument"},
      {"argument too long", script, {"x", std::string(200000, 'a')}, {}, "argument list too long"},
  };
  for (const ExecveCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Error e = Execve(c.path, c.argv, c.env);
    EXPECT_EQ(e.text(), c.want);
    EXPECT_TRUE(e.Is(ErrorKind::kSystem));
  }
}

TEST(ExecveTest, ReplacesTheImageWithExactArgvAndEnvironment) {
  const std::string script = "tr '\\0' ' ' </proc/$$/cmdline; tr '\\0' ' ' </proc/$$/environ";
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd readEnd(p[0]), writeEnd(p[1]);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(writeEnd.get(), STDOUT_FILENO);
    (void)Execve("/bin/sh", {"name-zero", "-c", script}, {"A=1", "A=2", "PATH=/usr/bin:/bin"});
    ::_exit(127);
  }
  writeEnd.reset();
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = RetryOnEintr([&] { return ::read(readEnd.get(), buf, sizeof buf); })) > 0)
    out.append(buf, static_cast<size_t>(n));
  int status = 0;
  ASSERT_EQ(RetryOnEintr([&] { return ::waitpid(pid, &status, 0); }), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Execve hands the list over as given; de-duplication is the entry's business.
  EXPECT_EQ(out, "name-zero -c " + script + " A=1 A=2 PATH=/usr/bin:/bin ");
}

Command shell(const std::string& script) { return MakeCommand("/bin/sh", {"-c", script}); }

std::string errText(const Status& s) { return s ? s->text() : "<none>"; }

struct StatusCase {
  const char* script;
  const char* want;
};

TEST(RunChildTest, ExitStatusAndSignals) {
  const StatusCase cases[] = {
      {"exit 0", "<none>"},
      {"exit 3", "exit status 3"},
      {"exit 255", "exit status 255"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -USR2 $$", "signal: user defined signal 2"},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.script);
    std::string out;
    EXPECT_EQ(errText(RunChild(shell(c.script), &out, &out)), c.want);
  }
}

TEST_F(ExecTreeTest, CoreDumpIsReported) {
  std::string pattern;
  std::getline(std::ifstream("/proc/sys/kernel/core_pattern"), pattern);
  if (pattern.empty() || pattern[0] == '|' || pattern.find('/') != std::string::npos)
    GTEST_SKIP() << "core images do not land in the working directory (core_pattern " << pattern
                 << ")";
  const Status err = RunChild(
      shell("cd '" + root_.string() + "' && ulimit -c unlimited && kill -SEGV $$; exit 99"),
      nullptr, nullptr);
  if (errText(err) == "exit status 99") GTEST_SKIP() << "core size limit cannot be raised";
  bool core = false;
  for (const fs::directory_entry& e : fs::directory_iterator(root_))
    core = core || e.path().filename().string().rfind("core", 0) == 0;
  if (!core && errText(err) == "signal: segmentation fault")
    GTEST_SKIP() << "the kernel wrote no core image";
  EXPECT_TRUE(core);
  EXPECT_EQ(errText(err), "signal: segmentation fault (core dumped)");
}

TEST_F(ExecTreeTest, StartFailures) {
  std::string out = "untouched";
  {
    FakeEnviron fake({at("PATH=@/dir:@/noexec")});
    EXPECT_EQ(errText(RunChild(MakeCommand("ls", {}), &out, &out)),
              "exec: \"ls\": executable file not found in $PATH");
    EXPECT_EQ(errText(RunChild(MakeCommand("say\"hi\\", {}), nullptr, nullptr)),
              "exec: \"say\\\"hi\\\\\": executable file not found in $PATH");
  }
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(errText(RunChild(MakeCommand("/nonexistent/x", {}), &out, nullptr)),
            "fork/exec /nonexistent/x: no such file or directory");
  EXPECT_EQ(errText(RunChild(MakeCommand(at("@/script"), {}), nullptr, &out)),
            at("fork/exec @/script: exec format error"));
  EXPECT_EQ(errText(RunChild(MakeCommand(at("@/dir"), {}), nullptr, nullptr)),
            at("fork/exec @/dir: permission denied"));
  EXPECT_EQ(errText(RunChild(MakeCommand("/bin/sh", {std::string("a\0b", 3)}), nullptr, nullptr)),
            "fork/exec /bin/sh: invalid argument");
  EXPECT_EQ(out, "untouched");
}

TEST(RunChildTest, CaptureModes) {
  const Command cmd = shell("cat; echo a; echo b >&2; echo c; echo d >&2; exit 2");
  std::string out, err;

  // One buffer: one pipe, the order of the writes kept. Buffers survive the error.
  EXPECT_EQ(errText(RunChild(cmd, &out, &out)), "exit status 2");
  EXPECT_EQ(out, "a\nb\nc\nd\n");

  out.clear();
  EXPECT_EQ(errText(RunChild(cmd, &out, &err)), "exit status 2");
  EXPECT_EQ(out, "a\nc\n");
  EXPECT_EQ(err, "b\nd\n");

  err.clear();
  EXPECT_EQ(errText(RunChild(cmd, nullptr, &err)), "exit status 2");
  EXPECT_EQ(err, "b\nd\n");

  out.clear();
  EXPECT_EQ(errText(RunChild(cmd, &out, nullptr)), "exit status 2");
  EXPECT_EQ(out, "a\nc\n");

  // Standard input is the null device (cat above ended at once, too).
  out.clear();
  EXPECT_EQ(errText(RunChild(shell("readlink /proc/$$/fd/0"), &out, nullptr)), "<none>");
  EXPECT_EQ(out, "/dev/null\n");
}

TEST(RunChildTest, MoreThanAPipeHoldsOnBothStreams) {
  // Each stream is filled past a pipe's 64 KiB while the other waits: draining one stream to its
  // end before reading the other would block both sides for good.
  const Command cmd =
      shell("head -c 300000 /dev/zero >&2; head -c 200000 /dev/zero; head -c 100000 /dev/zero >&2");
  std::string out, err;
  EXPECT_EQ(errText(RunChild(cmd, &out, &err)), "<none>");
  EXPECT_EQ(out.size(), 200000u);
  EXPECT_EQ(err.size(), 400000u);
  std::string both;
  EXPECT_EQ(errText(RunChild(cmd, &both, &both)), "<none>");
  EXPECT_EQ(both.size(), 600000u);
}

TEST(RunChildTest, OutputPastTheCapKillsTheChild) {
  // A child that writes without end is killed once 16 MiB have come; what came is kept.
  std::string both;
  EXPECT_EQ(errText(RunChild(shell("yes; exit 3"), &both, &both)),
            "output too long (over 16777216 bytes)");
  EXPECT_EQ(both.size(), size_t{16} << 20);
  std::string err;
  EXPECT_EQ(errText(RunChild(shell("head -c 16777216 /dev/zero >&2"), nullptr, &err)), "<none>");
  EXPECT_EQ(err.size(), size_t{16} << 20);
}

TEST(RunChildTest, WaitsWhateverTheCallersChildSignalAction) {
  // Ignored SIGCHLD lets the kernel reap children unasked; the run must still see the status,
  // and give the caller's action back.
  struct sigaction ignore {
  }, old{}, now{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
  std::string out;
  const Status err = RunChild(shell("echo hi; exit 4"), &out, nullptr);
  ASSERT_EQ(::sigaction(SIGCHLD, &old, &now), 0);
  EXPECT_EQ(errText(err), "exit status 4");
  EXPECT_EQ(out, "hi\n");
  EXPECT_EQ(now.sa_handler, SIG_IGN);
}

TEST(RunChildTest, ChildGetsOnlyStandardDescriptors) {
  // Even a descriptor the tool holds without close-on-exec stays out of the child.
  UniqueFd leaky(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaky.valid());
  std::string out;
  EXPECT_EQ(errText(RunChild(shell("ls /proc/$$/fd; :"), &out, nullptr)), "<none>");
  EXPECT_EQ(out, "0\n1\n2\n");
}

TEST(RunChildTest, ArgumentZeroAndEnvironment) {
  FakeEnviron fake({"A=1", "PATH=/usr/bin:/bin", "A=2", "", "B=3", "PATH=/nowhere"});
  std::string out;
  const Command env = MakeCommand("env", {});
  EXPECT_EQ(env.path, "/usr/bin/env");
  EXPECT_EQ(errText(RunChild(env, &out, nullptr)), "<none>");
  EXPECT_EQ(out, "A=1\nPATH=/usr/bin:/bin\nB=3\n");

  out.clear();
  EXPECT_EQ(errText(RunChild(MakeCommand("sh", {"-c", "echo \"$0\""}), &out, nullptr)), "<none>");
  EXPECT_EQ(out, "sh\n");
}

TEST(SignalTextTest, Table) {
  const std::pair<int, const char*> cases[] = {
      {1, "hangup"},
      {6, "aborted"},
      {9, "killed"},
      {11, "segmentation fault"},
      {16, "stack fault"},
      {19, "stopped (signal)"},
      {24, "CPU time limit exceeded"},
      {29, "I/O possible"},
      {31, "bad system call"},
      {32, "signal 32"},
      {64, "signal 64"},
      {0, "signal 0"},
      {-1, "signal -1"},
  };
  for (const auto& [sig, want] : cases) EXPECT_EQ(SignalText(sig), want) << sig;
}

}  // namespace
}  // namespace kadence

namespace kadence {
namespace {

// Starts argv detached from a child of this test, which then waits 200 ms and ends: its exit
// status is 0 when the start succeeded and the process had not started its program by then
// (out did not exist), 1 when it had, 2 when the start failed, 3 when the ignored SIGCHLD did
// not come back. The child keeps descriptor 50 without close-on-exec, which must not reach the
// process.
int startFromChild(const std::vector<std::string>& argv, const std::string& out, bool go) {
  const pid_t child = ::fork();
  if (child == 0) {
    (void)::dup2(STDIN_FILENO, 50);
    struct sigaction ignore {
    }, now{};
    ignore.sa_handler = SIG_IGN;
    (void)::sigaction(SIGCHLD, &ignore, nullptr);
    {
      Result<DetachedStart> start = StartDetached(argv[0], argv);
      if (!start) ::_exit(2);
      if (go) start->Go();
    }
    (void)::sigaction(SIGCHLD, nullptr, &now);
    if (now.sa_handler != SIG_IGN) ::_exit(3);
    ::usleep(200000);
    ::_exit(fs::exists(out) ? 1 : 0);
  }
  int status = -1;
  (void)::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool appears(const std::string& path, int waitMs) {
  for (int i = 0; i < waitMs / 10 && !fs::exists(path); ++i) ::usleep(10000);
  return fs::exists(path);
}

// Once its caller has ended, the detached process starts its program: nobody's child there,
// leading a session of its own, with its three standard streams (on /dev/null) and no
// environment. Without its go-ahead it never does.
TEST(StartDetachedTest, StartsOnceTheCallerHasGoneAndOnlyWithItsGoAhead) {
  for (const bool go : {true, false}) {
    SCOPED_TRACE(go ? "go" : "no go-ahead");
    const ScopedTempDir dir("detached");
    const std::string out = dir.path() + "/out";
    // (Its own listing of /proc/PID/fd shows the descriptor it reads the directory with.)
    const std::vector<std::string> argv = {
        "/bin/sh", "-c",
        "read -r st </proc/$$/stat; read -r env </proc/$$/environ; set -- /proc/$$/fd/*; "
        "echo \"$PPID|${st#*) }|$* |${#env}\" >" +
            out + ".tmp; exec 3<" + out + ".tmp; : >" + out};
    ASSERT_EQ(startFromChild(argv, out, go), 0);
    ASSERT_EQ(appears(out, go ? 5000 : 300), go);
    if (!go) continue;
    std::string line;
    std::getline(std::ifstream(out + ".tmp"), line);
    std::vector<std::string> f;
    std::stringstream parts(line);
    for (std::string part; std::getline(parts, part, '|');) f.push_back(part);
    ASSERT_EQ(f.size(), 4u) << line;
    EXPECT_NE(f[0], std::to_string(::getpid()));
    // stat after the name: state ppid pgrp session ...; the session is the process's own.
    std::stringstream stat(f[1]);
    std::string state, ppid, pgrp, session;
    stat >> state >> ppid >> pgrp >> session;
    EXPECT_EQ(session, pgrp) << f[1];
    const std::string fds = f[2];
    EXPECT_EQ(fds.find("/fd/50"), std::string::npos) << fds;
    EXPECT_NE(fds.find("/fd/0 "), std::string::npos) << fds;
    EXPECT_EQ(f[3], "0");  // no PATH, no environment
  }
}

}  // namespace
}  // namespace kadence
