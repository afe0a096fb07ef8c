// Tests of clean on a fake v2 tree and systemd's slices: what goes, what stays, in which order,
// and what it says.
#include "run-kadence/clean.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "run-kadence/cgroup/systemd.h"
#include "run-kadence/cgroup/v2.h"
#include "tests/support/fake_cgroup_tree.h"
#include "tests/support/scoped_override.h"

namespace kadence {
namespace {

// Runs CleanAction against fake cgroup trees and checks its status, its two output texts and the
// directories that remain. The fixture builds one v2 tree that mixes empty, occupied and foreign
// groups; its tests clean that tree through a fresh manager and compare the outcome with literal
// lines and with the full directory list. Removal goes through the replaceable function
// removeGroupDir, so a test can let it work on the fake tree, make it fail with a chosen errno, or
// forbid it. Two further tests use systemd slices, where clean prints a command and removes
// nothing.
class CleanTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string b = "Velmora.slice/Scan.slice";
    // a: its run leaf is empty, but b below it has a process.
    tree_.Group(b + "/a.slice/run", {{"cgroup.procs", ""}});
    // The process in b's run leaf pins b.slice and a.slice, its ancestors. The sibling a.slice/run
    // is not an ancestor, so it can still go.
    tree_.Group(b + "/a.slice/b.slice/run", {{"cgroup.procs", "42\n"}});
    // c and d are empty.
    tree_.Group(b + "/c.slice", {{"cgroup.procs", ""}});
    // Two levels of empty groups let the tests see the order: the leaf, then d.slice, then
    // c.slice.
    tree_.Group(b + "/c.slice/d.slice/run", {{"cgroup.procs", ""}});
    // f holds a directory the tool does not make; so does the base.
    tree_.Group(b + "/f.slice/mine", {{"cgroup.procs", ""}});
    tree_.Group(b + "/other", {{"cgroup.procs", ""}});
    // A sibling of the base slice, so it must survive a clean without a key.
    tree_.Group("Velmora.slice/outside.slice", {{"cgroup.procs", ""}});
  }
  // The key is given in its expanded form, as "c.slice/d.slice". Output is appended to out_ and
  // err_, so a test that cleans twice clears them in between.
  int clean(const std::string& key, bool dryRun) {
    const Cgroup2 v2 = tree_.Unified<Cgroup2>();
    return CleanAction({&v2}, Key(key), dryRun, &out_, &err_);
  }
  // Every directory still in the tree, below its root.
  std::vector<std::string> left() const {
    std::vector<std::string> dirs;
    for (const auto& e : std::filesystem::recursive_directory_iterator(tree_.root()))
      if (e.is_directory()) dirs.push_back(e.path().string().substr(tree_.root().size()));
    // Directory iteration has no defined order; sorting makes the list comparable with kWhole.
    std::sort(dirs.begin(), dirs.end());
    return dirs;
  }

  FakeCgroupTree tree_;
  // In the fake tree cgroup.procs is an ordinary file, and a plain rmdir refuses a directory that
  // still holds one, so removal is replaced for the whole life of the fixture.
  ScopedOverride<std::function<int(const std::string&)>> remove_{removeGroupDir,
                                                                 FakeCgroupTree::Remove};
  std::string out_, err_;
};

// The tree of SetUp in the byte order that left() returns; a group added there needs its line here
// too.
const std::vector<std::string> kWhole = {
    "/Velmora.slice",
    "/Velmora.slice/Scan.slice",
    "/Velmora.slice/Scan.slice/a.slice",
    "/Velmora.slice/Scan.slice/a.slice/b.slice",
    "/Velmora.slice/Scan.slice/a.slice/b.slice/run",
    "/Velmora.slice/Scan.slice/a.slice/run",
    "/Velmora.slice/Scan.slice/c.slice",
    "/Velmora.slice/Scan.slice/c.slice/d.slice",
    "/Velmora.slice/Scan.slice/c.slice/d.slice/run",
    "/Velmora.slice/Scan.slice/f.slice",
    "/Velmora.slice/Scan.slice/f.slice/mine",
    "/Velmora.slice/Scan.slice/other",
    "/Velmora.slice/outside.slice",
};

TEST_F(CleanTest, RemovesEmptyGroupsDeepestFirstAndNothingElse) {
  EXPECT_EQ(clean("", false), 0);
  EXPECT_EQ(out_,
            "removed /Velmora.slice/Scan.slice/c.slice/d.slice/run\n"
            "removed /Velmora.slice/Scan.slice/c.slice/d.slice\n"
            "removed /Velmora.slice/Scan.slice/c.slice\n"
            "removed /Velmora.slice/Scan.slice/a.slice/run\n");
  EXPECT_EQ(err_, "");
  std::vector<std::string> want = kWhole;
  // The prefix covers c.slice, d.slice and d's run leaf; with a's run leaf that makes four of the
  // thirteen directories, and nine must remain.
  std::erase_if(want, [](const std::string& d) {
    return d.starts_with("/Velmora.slice/Scan.slice/c.slice") ||
           d == "/Velmora.slice/Scan.slice/a.slice/run";
  });
  EXPECT_EQ(left(), want);
}

TEST_F(CleanTest, DryRunTellsTheSameAndRemovesNothing) {
  // This inner override turns a removal that slips through into a test failure.
  ScopedOverride<std::function<int(const std::string&)>> never(removeGroupDir,
                                                               [](const std::string& dir) -> int {
                                                                 ADD_FAILURE() << "removed " << dir;
                                                                 return 0;
                                                               });
  // A group that would be removed does not pin its parents, so c.slice is announced although
  // d.slice still exists below it.
  EXPECT_EQ(clean("", true), 0);
  EXPECT_EQ(out_,
            "would remove /Velmora.slice/Scan.slice/c.slice/d.slice/run\n"
            "would remove /Velmora.slice/Scan.slice/c.slice/d.slice\n"
            "would remove /Velmora.slice/Scan.slice/c.slice\n"
            "would remove /Velmora.slice/Scan.slice/a.slice/run\n");
  EXPECT_EQ(left(), kWhole);
}

TEST_F(CleanTest, KeyLimitsItToTheKeysSubtree) {
  EXPECT_EQ(clean("c.slice/d.slice", false), 0);
  EXPECT_EQ(out_,
            "removed /Velmora.slice/Scan.slice/c.slice/d.slice/run\n"
            "removed /Velmora.slice/Scan.slice/c.slice/d.slice\n");
  // c.slice is empty as well, but it lies above the key's group and therefore out of reach.
  EXPECT_TRUE(tree_.Exists("Velmora.slice/Scan.slice/c.slice"));
  EXPECT_TRUE(tree_.Exists("Velmora.slice/Scan.slice/a.slice/run"));
  out_.clear();
  // A key without a group is not an error: the list is empty and the status stays 0.
  EXPECT_EQ(clean("nothing.slice", false), 0);
  EXPECT_EQ(out_, "");
}

// A process joins between the look at the group and its removal: the kernel answers EBUSY, the
// group is named and kept, and so is everything above it.
TEST_F(CleanTest, GroupJoinedMeanwhileIsNamedAndKept) {
  const std::string joined = tree_.Path("Velmora.slice/Scan.slice/c.slice/d.slice");
  ScopedOverride<std::function<int(const std::string&)>> busy(
      removeGroupDir,
      [&](const std::string& dir) { return dir == joined ? EBUSY : FakeCgroupTree::Remove(dir); });
  // Losing this race is no failure, so the status is 0. The busy d.slice pins c.slice, which is
  // why no line about c.slice follows.
  EXPECT_EQ(clean("c.slice", false), 0);
  EXPECT_EQ(out_,
            "removed /Velmora.slice/Scan.slice/c.slice/d.slice/run\n"
            "kept /Velmora.slice/Scan.slice/c.slice/d.slice: busy\n");
  EXPECT_EQ(err_, "");
  EXPECT_TRUE(tree_.Exists("Velmora.slice/Scan.slice/c.slice/d.slice"));
}

TEST_F(CleanTest, OtherFailuresGoToStandardErrorWithStatusOne) {
  ScopedOverride<std::function<int(const std::string&)>> denied(
      removeGroupDir, [](const std::string&) { return EACCES; });
  // The refused leaf pins d.slice and c.slice, so a single error line appears instead of three
  // attempts. It names the directory in the file system, while the lines on out_ name groups
  // relative to the root.
  EXPECT_EQ(clean("c.slice", false), 1);
  EXPECT_EQ(out_, "");
  EXPECT_EQ(err_, "clean: rmdir " + tree_.Path("Velmora.slice/Scan.slice/c.slice/d.slice/run") +
                      ": permission denied\n");
}

TEST(CleanSystemdTest, SlicesAreLeftToSystemdWithTheCommand) {
  FakeCgroupTree tree;
  const std::string b = "Velmora.slice/Velmora-Scan.slice";
  // The process in the scope pins both slices above it, so neither appears in the expected output.
  tree.Group(b + "/Velmora-Scan-on.slice/Velmora-Scan-on-demand.slice/run-r1.scope",
             {{"cgroup.procs", "42\n"}});
  tree.Group(b + "/Velmora-Scan-z.slice/Velmora-Scan-z-y.slice", {{"cgroup.procs", ""}});
  // The C++ literal holds a single backslash: the name contains systemd's escape \x20 for a space.
  tree.Group(b + "/Velmora-Scan-sp\\x20ace.slice", {{"cgroup.procs", ""}});
  ScopedOverride<std::function<int(const std::string&)>> never(removeGroupDir,
                                                               [](const std::string& dir) -> int {
                                                                 ADD_FAILURE() << "removed " << dir;
                                                                 return 0;
                                                               });
  std::string out, err;
  const Systemd systemd = tree.Unified<Systemd>();
  // A slice held by systemd does not pin its parents, so both z-y and z get a line, the child
  // first.
  EXPECT_EQ(CleanAction({&systemd}, Key(), false, &out, &err), 0);
  // An escaped name is quoted for the shell.
  EXPECT_EQ(out,
            "systemd owns /Velmora.slice/Velmora-Scan.slice/Velmora-Scan-z.slice/"
            "Velmora-Scan-z-y.slice: systemctl stop Velmora-Scan-z-y.slice\n"
            "systemd owns /Velmora.slice/Velmora-Scan.slice/Velmora-Scan-z.slice: systemctl stop "
            "Velmora-Scan-z.slice\n"
            "systemd owns /Velmora.slice/Velmora-Scan.slice/Velmora-Scan-sp\\x20ace.slice: "
            "systemctl stop 'Velmora-Scan-sp\\x20ace.slice'\n");
  EXPECT_EQ(err, "");
}

// A user's own manager made the slices of its caller's runs: found below its unit's group, and
// clean prints the command that reaches that manager.
TEST(CleanSystemdTest, UserManagersSlicesWithTheirCommand) {
  FakeCgroupTree tree;
  const std::string user = "user.slice/user-1000.slice/user@1000.service";
  tree.Group(user + "/Velmora.slice/Velmora-Scan.slice/Velmora-Scan-k.slice",
             {{"cgroup.procs", ""}});
  tree.Group("user.slice/user-1001.slice/user@1001.service/app.slice");  // no runs of the tool
  HostPaths host;
  host.cgroupRoot = tree.Path("").substr(0, tree.Path("").size() - 1);
  std::vector<Systemd> users = UserManagers(host);
  // An assertion that ends the test here, because the next lines index the first element.
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].Owner(), "user@1000.service");
  // The manager has to be pointed at the fake hierarchy before CleanAction lists its groups.
  users[0].UseTree({Hierarchy{"unified", host.cgroupRoot}});
  std::string out, err;
  // The key k.slice selects Velmora-Scan-k.slice, as systemd spells the nesting out in the unit
  // name.
  EXPECT_EQ(CleanAction({&users[0]}, Key("k.slice"), false, &out, &err), 0);
  EXPECT_EQ(out, "user@1000.service owns /" + user +
                     "/Velmora.slice/Velmora-Scan.slice/Velmora-Scan-k.slice: systemctl --user "
                     "--machine=1000@ stop Velmora-Scan-k.slice\n");
  EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace kadence
