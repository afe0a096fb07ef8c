// The real binary with release files made missing, unreadable or rewritten in a private /etc.
#include <gtest/gtest.h>

#include "tests/system/harness.h"

namespace kadence::systest {
namespace {

constexpr char kMessage[] =
    "no release info found in any of [/etc/os-release, /etc/system-release]\n";

// /etc becomes a tmpfs holding a copy of itself without either release file; the copy and the
// mounts vanish with the namespace, and the scratch mount point is removed here.
constexpr char kPrivateEtc[] = R"(
set -e
hide_cgroups
saved=$(mktemp -d /tmp/kadence-etc.XXXXXX)
mount --bind /etc "$saved"
mount -t tmpfs kadence-etc /etc
cp -a "$saved"/. /etc/
umount "$saved"
rmdir "$saved"
rm -f /etc/os-release /etc/system-release
set +e
)";

TEST(OsReleaseSystemTest, ShowWithReleaseFiles) {
  if (!IsRoot()) GTEST_SKIP() << "needs root for mount namespaces";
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
TEST(OsReleaseSystemTest, NoReleaseFilesAndNobodyReadsOutput) {
  if (!IsRoot()) GTEST_SKIP() << "needs root for mount namespaces";
  Outcome o = InNamespace(std::string(kPrivateEtc) + R"(
d=$(mktemp -d); mkfifo "$d/p"; exec 3<>"$d/p" 4>"$d/p" 3<&-
PROBE_REPORT="$d/report" "$KADENCE" run --intensity-cpu 1 --intensity-io 1 --key k "$PROBE" 7 >&4 4>&-
echo "status=$?"; sed 's/^/probe-/' "$d/report"; rm -r "$d"
)");
  EXPECT_EQ(Value(o.out, "status"), "7") << o.err;
  EXPECT_EQ(Value(o.out, "probe-nice"), "10");
}

// Release files that never end (a device bound over them) or are larger than 1 MiB: the reading
// stops at 1 MiB, what was read before counts, and the tool works in little memory.
TEST(OsReleaseSystemTest, EndlessReleaseFiles) {
  if (!IsRoot()) GTEST_SKIP() << "needs root for mount namespaces";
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
    EXPECT_EQ(Value(o.out, "nice"), "10");
  }
}

}  // namespace
}  // namespace kadence::systest
