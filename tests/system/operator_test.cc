// status and clean on real cgroup v1 groups: busy, empty and foreign groups, a caller without
// root, and a process that joins a group while clean removes it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "run-kadence/cgroup/v1.h"
#include "run-kadence/clean.h"
#include "run-kadence/level.h"
#include "tests/support/scoped_override.h"
#include "tests/system/harness.h"

namespace kadence::systest {
namespace {

// Removes the directory and every directory below it, deepest first, as cgroups are removed.
void removeTree(const std::string& dir) {
  if (!IsDir(dir)) return;
  std::vector<std::string> dirs;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
    if (e.is_directory(ec) && !e.is_symlink(ec)) dirs.push_back(e.path().string());
  std::sort(dirs.rbegin(), dirs.rend());
  for (const std::string& d : dirs) ::rmdir(d.c_str());
  ::rmdir(dir.c_str());
}

// The text after the line "== name" up to the next such line.
std::string section(const std::string& out, const std::string& name) {
  const std::string head = "== " + name + "\n";
  const size_t start = out.find(head);
  if (start == std::string::npos) return "";
  const size_t from = start + head.size();
  const size_t end = out.find("\n== ", from - 1);
  return out.substr(from, end == std::string::npos ? std::string::npos : end + 1 - from);
}

class OperatorTest : public CgroupV1Test {
 protected:
  void SetUp() override {
    CgroupV1Test::SetUp();
    if (IsSkipped()) return;
    sandbox_ = UniqueKey("kadence-sbx-");
  }
  void TearDown() override {
    if (sandbox_.empty()) return;
    for (const std::string& h : kCgroupHierarchies) {
      removeTree(kCgroupRoot + h + "/" + sandbox_);
      EXPECT_FALSE(IsDir(kCgroupRoot + h + "/" + sandbox_)) << h << " sandbox left behind";
    }
  }

  std::string sandbox_;
};

TEST_F(OperatorTest, BusyEmptyAndForeignGroups) {
  Outcome o = InNamespace(Scenario("operator_groups", sandbox_));
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  const std::string pid = Value(o.out, "pid");
  ASSERT_NE(pid, "");

  // One row per keyed group with its limits; the intermediate levels have none.
  const std::string table = section(o.out, "status");
  EXPECT_EQ(table.substr(0, table.find('\n')).find("GROUP"), 0u) << table;
  EXPECT_NE(table.find("busy.slice/a.slice"), std::string::npos) << table;
  EXPECT_NE(table.find(" " + pid + "\n"), std::string::npos) << table;
  EXPECT_NE(table.find(std::to_string(LevelRow(3).cpu.percent) + "%"), std::string::npos) << table;
  EXPECT_NE(table.find("rc=0\n"), std::string::npos) << table;
  EXPECT_EQ(table.find("keep-me"), std::string::npos) << table;

  const Intensity& busy = LevelRow(3);
  const Intensity& io = LevelRow(2);
  const std::string busyRates = "[(" + std::to_string(io.io.bytesPerSecond) + ", " +
                                std::to_string(io.io.opsPerSecond) + ")]";
  const Intensity& low = LevelRow(1);
  const std::string quiet = std::to_string(low.cpu.percent);
  const std::string one = "[(" + std::to_string(low.io.bytesPerSecond) + ", " +
                          std::to_string(low.io.opsPerSecond) + ")]";
  EXPECT_EQ(section(o.out, "json"),
            "rc=0\n"
            "group=busy.slice cgroups kadence pids=[] cpu=None rates=[(None, None)] used=True\n"
            "group=busy.slice/a.slice cgroups kadence pids=[" +
                pid + "] cpu=" + std::to_string(busy.cpu.percent) + " rates=" + busyRates +
                " used=True\n"
                "group=empty.slice cgroups kadence pids=[] cpu=None rates=[(None, None)] "
                "used=True\n"
                "group=empty.slice/b.slice cgroups kadence pids=[] cpu=None rates=[(None, None)] "
                "used=True\n"
                "group=empty.slice/b.slice/c.slice cgroups kadence pids=[] cpu=" +
                quiet + " rates=" + one +
                " used=True\n"
                "group=held.slice cgroups kadence pids=[] cpu=" +
                quiet + " rates=" + one + " used=True\n");
  EXPECT_EQ(section(o.out, "key"), "rc=0\n['busy.slice', 'busy.slice/a.slice']\n");

  // Reading needs no root; removing does, and says what it could not do.
  const std::string nobody = section(o.out, "nobody");
  EXPECT_EQ(nobody.substr(0, nobody.find("rc=1")), "rc=0\n6\n");
  EXPECT_NE(nobody.find("rc=1\nclean: rmdir H/Velmora.slice/Scan.slice/empty.slice/b.slice/"
                        "c.slice: permission denied\n"),
            std::string::npos)
      << nobody;
  EXPECT_EQ(section(o.out, "after-dry"), section(o.out, "before"));

  const std::string removals =
      "/Velmora.slice/Scan.slice/empty.slice/b.slice/c.slice\n"
      "/Velmora.slice/Scan.slice/empty.slice/b.slice\n"
      "/Velmora.slice/Scan.slice/empty.slice\n";
  const auto prefixed = [](const std::string& lines, const std::string& prefix) {
    std::string out;
    for (size_t p = 0; p < lines.size();) {
      const size_t e = lines.find('\n', p);
      out += prefix + lines.substr(p, e + 1 - p);
      p = e + 1;
    }
    return out;
  };
  EXPECT_EQ(section(o.out, "dry"), prefixed(removals, "would remove ") + "rc=0\n");
  EXPECT_EQ(section(o.out, "clean"), prefixed(removals, "removed ") + "rc=0\n");
  EXPECT_EQ(section(o.out, "clean-key"),
            "removed /Velmora.slice/Scan.slice/busy.slice/a.slice\n"
            "removed /Velmora.slice/Scan.slice/busy.slice\n"
            "rc=0\n");

  // Exactly the removed groups went, in every hierarchy; the rest of the tree is as it was.
  const auto withoutGroups = [](const std::string& tree, const std::string& under) {
    std::string out;
    for (size_t p = 0; p < tree.size();) {
      const size_t e = tree.find('\n', p);
      const std::string line = tree.substr(p, e + 1 - p);
      if (line.find("/Velmora.slice/Scan.slice/" + under) == std::string::npos) out += line;
      p = e + 1;
    }
    return out;
  };
  const std::string before = section(o.out, "before");
  EXPECT_NE(before.find("./cpu/Velmora.slice/Scan.slice/empty.slice/b.slice/c.slice\n"),
            std::string::npos);
  EXPECT_EQ(section(o.out, "after-clean"), withoutGroups(before, "empty.slice"));
  const std::string after = section(o.out, "after-key");
  EXPECT_EQ(after, withoutGroups(withoutGroups(before, "empty.slice"), "busy.slice"));
  for (const char* kept :
       {"./cpu/Velmora.slice/Scan.slice/keep-me\n", "./cpu/Velmora.slice/Scan.slice/held.slice\n",
        "./cpu/Velmora.slice/Scan.slice/held.slice/mine\n", "./cpu/Velmora.slice/other.slice\n",
        "./cpu/elsewhere.slice\n", "./blkio/Velmora.slice/Scan.slice\n"})
    EXPECT_NE(after.find(kept), std::string::npos) << kept << after;
  EXPECT_EQ(o.err, "");
}

// A process joins the group after clean has found it empty and before the kernel removes it:
// the kernel refuses with EBUSY, clean names the group and keeps it and everything above it.
// The hierarchies here are sandbox groups of the host's own, the tree built by hand so that the
// memory hierarchy is never among them.
TEST_F(OperatorTest, ProcessJoiningWhileCleanRuns) {
  std::vector<Hierarchy> hierarchies;
  for (const char* h : {"pids", "cpu", "blkio"}) {
    const std::string dir = kCgroupRoot + h + "/" + sandbox_;
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0) << dir;
    hierarchies.push_back(Hierarchy{h, dir});
    std::filesystem::create_directories(dir + "/Velmora.slice/Scan.slice/race.slice/j.slice");
  }
  const std::string joined = "/Velmora.slice/Scan.slice/race.slice/j.slice";
  Cgroups v1{Key()};
  v1.UseTree(hierarchies);

  pid_t child = -1;
  const char* argv[] = {"sleep", "300", nullptr};
  ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), nullptr),
            0);
  std::vector<std::string> attempts;
  ScopedOverride<std::function<int(const std::string&)>> join(
      removeGroupDir, [&](const std::string& dir) {
        attempts.push_back(dir);
        if (dir == hierarchies.front().dir + joined) {
          for (const Hierarchy& h : hierarchies)
            std::ofstream(h.dir + joined + "/cgroup.procs") << child;
        }
        return ::rmdir(dir.c_str()) == 0 ? 0 : errno;
      });
  std::string out, err;
  const int status = CleanAction({&v1}, Key("race.slice"), false, &out, &err);
  ::kill(child, SIGKILL);
  int st = 0;
  while (::waitpid(child, &st, 0) < 0 && errno == EINTR) {
  }

  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "kept " + joined + ": busy\n");
  EXPECT_EQ(err, "");
  // The first refusal ends the removal: no hierarchy lost the group, the parent was not tried.
  EXPECT_EQ(attempts, std::vector<std::string>{hierarchies.front().dir + joined});
  for (const Hierarchy& h : hierarchies) EXPECT_TRUE(IsDir(h.dir + joined)) << h.dir;
}

}  // namespace
}  // namespace kadence::systest
