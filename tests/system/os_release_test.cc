// The real binary with release files made missing, unreadable or rewritten in a private /etc.
#include <gtest/gtest.h>

#include "tests/system/harness.h"

namespace kadence::systest {
namespace {

constexpr char kMessage[] =
    "no release info found in any of [/etc/os-release, /etc/system-release]\n";

// /etc without either release file, on the nice method.
constexpr char kPrivateEtc[] = "etc_without_release_files || exit 90\nhide_cgroups\n";

using OsReleaseSystemTest = RootTest;

TEST_F(OsReleaseSystemTest, ShowWithReleaseFiles) {
  const struct {
    const char* name;
    const char* setup;
    std::string out;
  } cases[] = {
      {"neither file", "", std::string(kMessage) + "nice\n"},
      {"os-release a dangling link", "ln -s ../usr/lib/kadence-missing /etc/os-release",
       std::string(kMessage) + "nice\n"},
      {"system-release a directory", "mkdir /etc/system-release", std::string(kMessage) + "nice\n"},
      // It opens, so there is no fallback and no message although nothing can be read.
      {"os-release a directory", "mkdir /etc/os-release", "nice\n"},
      {"system-release matches", "printf 'TarnwoodOS release 7.9 (Core)\\n' > /etc/system-release",
       "nice\n"},
      {"system-release without the word", "printf 'TarnwoodOS 8\\n' > /etc/system-release",
       "nice\n"},
      {"os-release present", "printf 'ID=\"tarnwoodos\"\\n' > /etc/os-release", "nice\n"},
  };
  for (const auto& c : cases) {
    Outcome o = InNamespace(std::string(kPrivateEtc) + c.setup + "\n\"$KADENCE\" show");
    EXPECT_EQ(o.status, 0) << c.name << ": " << o.err;
    EXPECT_EQ(o.out, c.out) << c.name << ": " << o.err;
  }
}

// Neither file readable and standard output a pipe without a reader: the release line fails
// like the log lines do, without SIGPIPE ending the tool before the command runs.
TEST_F(OsReleaseSystemTest, NoReleaseFilesAndNobodyReadsOutput) {
  Outcome o = InNamespace(std::string(kPrivateEtc) + R"(readerless_pipe; d=$(mktemp -d)
PROBE_REPORT="$d/report" "$KADENCE" run --intensity-cpu 1 --intensity-io 1 --key k "$PROBE" 7 >&4 4>&-
echo "status=$?"; sed 's/^/probe-/' "$d/report"; rm -r "$d"
)");
  EXPECT_EQ(Value(o.out, "status"), "7") << o.err;
  EXPECT_EQ(Value(o.out, "probe-nice"), std::to_string(LevelRow(1).cpu.nice));
}

// Release files that never end (a device bound over them) or are larger than 1 MiB: the reading
// stops at 1 MiB, what was read before counts, and the tool works in little memory.
TEST_F(OsReleaseSystemTest, EndlessReleaseFiles) {
  const struct {
    const char* name;
    const char* setup;
  } cases[] = {
      {"os-release endless", "touch /etc/os-release; mount --bind /dev/urandom /etc/os-release"},
      {"system-release endless",
       "touch /etc/system-release; mount --bind /dev/urandom /etc/system-release"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = InNamespace(std::string(kPrivateEtc) + c.setup + "\n(" + AddressSpaceLimit(65536) +
                            "exec \"$KADENCE\" run --intensity-cpu 1 "
                            "--intensity-io 1 --key k \"$PROBE\" 7)");
    EXPECT_EQ(o.status, 7) << o.err;
    EXPECT_EQ(Value(o.out, "nice"), std::to_string(LevelRow(1).cpu.nice));
  }
}

}  // namespace
}  // namespace kadence::systest
