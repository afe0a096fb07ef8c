// Tests of the kernel-container limiter against a stand-in control tool in a temporary directory.
#include "run-kadence/krt.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "run-kadence/os_release.h"
#include "tests/support/fake_fs.h"
#include "tests/support/scoped_override.h"
#include "tests/support/temp_dir.h"
#include "utils/lines.h"

namespace kadence {
namespace {

using Args = std::vector<std::string>;

// The control tool's fixed tail after speed, bandwidth and operations per second.
const Args kZeroSettings = {"--vmem=0", "--pmem=0", "--nproc=0", "--maxEntryProcs=0",
                            "--save-all-parameters"};

// Gives the words expected after the tool's own path, which the caller puts in front. speed brings
// its own percent sign and io is in KiB per second: ("34%", "2048", "2048") gives set, 255,
// --speed=34%, --io=2048, --iops=2048, then kZeroSettings.
Args toolArgs(const std::string& speed, const std::string& io, const std::string& iops) {
  Args a = {"set", "255", "--speed=" + speed, "--io=" + io, "--iops=" + iops};
  a.insert(a.end(), kZeroSettings.begin(), kZeroSettings.end());
  return a;
}

// A temporary directory holding a stand-in control tool that records its argument vector
// (element 0 included, one per line) in "argv" before doing what the test asks of it.
class KRTTest : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running; with an empty path the tool and its
    // record would land in the root directory.
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    tool_ = dir_ + "/krtctl";
    record_ = dir_ + "/argv";
  }

  // Each call replaces the script, and each run of the script truncates the record, so recorded()
  // shows the latest run only. body sets the exit status and whatever the tool prints. The
  // record's path stands in single quotes, so it must not contain one.
  void writeTool(const std::string& body) {
    {
      // The inner block closes the stream before the script is run: that flushes it, and Linux
      // refuses to execute a file still open for writing.
      std::ofstream f(tool_);
      f << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" << record_ << "'\n" << body << "\n";
    }
    // A file made by ofstream has no execute permission, so the tool could not be started without
    // this.
    ASSERT_EQ(::chmod(tool_.c_str(), 0755), 0);
  }

  // The recorded argument vector; empty when the tool did not run.
  Args recorded() const {
    Result<std::string> text = ReadFile(record_);
    Args a;
    if (!text) return a;
    size_t pos = 0;
    while (pos < text->size()) {
      // Relies on printf ending every element with a line feed. An empty argument is an empty line
      // and comes back as ""; an argument holding a line feed would come back as two.
      const size_t end = text->find('\n', pos);
      a.push_back(text->substr(pos, end - pos));
      pos = end + 1;
    }
    return a;
  }

  ScopedTempDir tmp_{"krt_test"};
  std::string dir_, tool_, record_;
};

TEST(KRTWrapArgsTest, PrefixesContainerAndKeepsEverything) {
  const KRT krt;
  EXPECT_EQ(krt.wrapArgs({}), (Args{"-n", "255"}));
  // The command's own "-n" and its empty last word must survive as separate elements behind the
  // prefix.
  EXPECT_EQ(krt.wrapArgs({"scan", "-n", "7", "--speed=1%", ""}),
            (Args{"-n", "255", "scan", "-n", "7", "--speed=1%", ""}));
}

TEST_F(KRTTest, ControlToolArgumentsAndWrapperCommand) {
  // Output of a successful tool, on either stream, does not matter.
  writeTool("echo chatter; echo warning >&2; exit 0");
  const KRT krt(tool_);
  struct Case {
    unsigned cpu, io;
    const char *speed, *kib, *iops;
  };
  // The first two rows pair unequal levels, so swapped CPU and I/O values would show. Bandwidth is
  // the table's bytes divided by 1024: level 7 has 314572800, which gives 307200.
  const Case cases[] = {
      {1, 7, "20%", "307200", "7168"}, {7, 1, "100%", "1024", "1024"},
      {2, 2, "34%", "2048", "2048"},   {3, 3, "48%", "5120", "3072"},
      {4, 4, "62%", "7168", "4096"},   {5, 5, "76%", "10240", "5120"},
      {6, 6, "90%", "12288", "6144"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cpu) + "/" + std::to_string(c.io));
    // The user's words go to the wrapper as written: no lookup, options untouched.
    LimitResult r =
        krt.Limit(*Level::From(c.cpu), *Level::From(c.io), {"ls", "-n", "255", "--io=1"});
    EXPECT_FALSE(r.err) << r.err->text();
    EXPECT_EQ(r.cmd, (Command{"/bin/krt_suwrapper",
                              {"/bin/krt_suwrapper", "-n", "255", "ls", "-n", "255", "--io=1"},
                              false}));
    // The script records $0 first, so the expected vector starts with the tool's path.
    Args want = {tool_};
    const Args tail = toolArgs(c.speed, c.kib, c.iops);
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(recorded(), want);
  }
}

TEST_F(KRTTest, FailingToolGivesItsRunFailureAndStandardErrorWithThePlainCommand) {
  struct Case {
    const char* body;
    const char* cause;
    const char* stderrText;
  };
  // Standard output must stay out of the error, and standard error must arrive untrimmed, as the
  // third row's spaces show. In the last row the shell kills itself, so it ends by a signal and
  // has no exit status.
  const Case cases[] = {
      {"echo out; echo 'no such container' >&2; exit 3", "exit status 3", "no such container\n"},
      {"exit 1", "exit status 1", ""},
      {"printf '  two\\nlines  ' >&2; exit 2", "exit status 2", "  two\nlines  "},
      {"echo dying >&2; kill -KILL $$", "signal: killed", "dying\n"},
  };
  const KRT krt(tool_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    writeTool(c.body);
    LimitResult r = krt.Limit(Level(), *Level::From(7), {"/bin/echo", "-n", "x"});
    ASSERT_TRUE(r.err);
    // The second separator stays even when the tool printed nothing: "exit 1" gives "could not
    // limit with krt: exit status 1: ".
    EXPECT_EQ(r.err->text(),
              std::string("could not limit with krt: ") + c.cause + ": " + c.stderrText);
    ASSERT_NE(r.err->cause(), nullptr);
    EXPECT_EQ(r.err->cause()->text(), c.cause);
    // The plain command comes back, not the wrapper, because Limit returns before wrap when the
    // limits fail.
    EXPECT_EQ(r.cmd, (Command{"/bin/echo", {"/bin/echo", "-n", "x"}, false}));
  }
}

TEST_F(KRTTest, MissingToolGivesTheStartFailure) {
  const KRT stand(dir_ + "/absent");
  const LimitResult absent = stand.Limit(Level(), *Level::From(7), {"/bin/true"});
  ASSERT_TRUE(absent.err);
  EXPECT_EQ(absent.err->text(),
            "could not limit with krt: fork/exec " + dir_ + "/absent: no such file or directory: ");
  ASSERT_NE(absent.err->cause(), nullptr);
  EXPECT_EQ(absent.err->cause()->text(),
            "fork/exec " + dir_ + "/absent: no such file or directory");

  // The real path, on a host without the facility.
  if (FileExists("/usr/sbin/krtctl")) GTEST_SKIP() << "this host has a control tool";
  LimitResult r = KRT().Limit(Level(), *Level::From(7), {"/bin/true"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text(),
            "could not limit with krt: fork/exec /usr/sbin/krtctl: no such file or directory: ");
  EXPECT_EQ(r.cmd, (Command{"/bin/true", {"/bin/true"}, false}));
}

TEST(KRTSupportedTest, NeedsTheListFileAndTheRelease) {
  // The ID matches whatever its letter case, NAME does not stand in for it, and neither the list
  // file nor the release is enough alone.
  const struct {
    bool listFile;
    OsReleaseMap release;
    bool want;
  } cases[] = {
      {true, {{"ID", "tarnwoodos"}}, true},
      {true, {{"ID", "TarnwoodOS"}}, true},
      {true, {{"ID", "debian"}}, false},
      {true, {{"NAME", "tarnwoodos"}}, false},
      {true, {}, false},
      {false, {{"ID", "tarnwoodos"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.listFile << " " << c.release.size());
    std::map<std::string, FakeFile> files;
    if (c.listFile) files["/proc/krt/list"] = FakeFile{};
    // Both overrides live inside the loop body, so they end with their row.
    ScopedOverride<AppFs> fs(appFs, fakeFs(files));
    ScopedOverride<OsReleaseMap> release(osRelease, c.release);
    EXPECT_EQ(KRT().Supported(), c.want);
  }
}

}  // namespace
}  // namespace kadence
