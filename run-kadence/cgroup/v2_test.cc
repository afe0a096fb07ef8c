// Tests of the cgroup version 2 layer on fake unified trees in a temporary directory.
#include "run-kadence/cgroup/v2.h"

#include <gtest/gtest.h>
#include <limits.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "tests/support/file_text.h"
#include "tests/support/temp_dir.h"

namespace kadence {
namespace {

namespace fs = std::filesystem;

constexpr char kGroup[] = "/Velmora.slice/Scan.slice/on.slice/demand.slice";
// The levels of kGroup, top down.
const char* const kLevels[] = {
    "/Velmora.slice",
    "/Velmora.slice/Scan.slice",
    "/Velmora.slice/Scan.slice/on.slice",
    kGroup,
};

std::string text(const Status& err) { return err ? err->text() : ""; }

TEST(ListsControllersTest, Table) {
  const struct {
    const char* list;
    bool want;
  } cases[] = {
      {"cpu io\n", true},
      {"memory io pids cpu\n", true},
      {"cpuset io\n", false},
      {"cpu\n", false},
      {"", false},
      {"+cpu +io", false},
      {"cpu\tio\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(listsControllers(c.list), c.want);
  }
}

TEST(CheckUnifiedLengthTest, LongestAcceptedAndOneMore) {
  // The group's subtree_control is the longest path: root, the group, "/cgroup.subtree_control".
  const std::string root = "/sys/fs/cgroup";
  const size_t most = PATH_MAX - 1 - root.size() - std::string("/cgroup.subtree_control").size();
  EXPECT_EQ(text(checkUnifiedLength(root, std::string(most, 'a'))), "");
  EXPECT_EQ(
      text(checkUnifiedLength(root, std::string(most + 1, 'a'))),
      "cgroup2: group path too long for /sys/fs/cgroup (over " + std::to_string(most) + " bytes)");
}

TEST(ControlFileErrorTest, KernelRefusalsNamed) {
  const struct {
    const char* op;
    const char* file;
    int errnum;
    const char* why;  // nothing added when empty
  } cases[] = {
      {"write", "cgroup.subtree_control", EBUSY,
       " (the group holds processes, and a group handing controllers down may not)"},
      {"write", "cgroup.procs", EBUSY,
       " (the group hands controllers down, and may hold no processes)"},
      {"write", "cgroup.subtree_control", ENOENT,
       " (a controller the parent group does not offer)"},
      {"open", "cgroup.subtree_control", ENOENT, ""},
      {"write", "cgroup.procs", EOPNOTSUPP, " (the group is threaded)"},
      {"write", "io.max", ENODEV, " (not a whole disk)"},
      {"write", "cpu.max", ENODEV, ""},
      {"open", "cpu.max", EACCES, " (changing cgroups needs root)"},
      {"mkdir", "", EPERM, " (changing cgroups needs root)"},
      {"mkdir", "", EROFS, ""},
  };
  for (const auto& c : cases) {
    const std::string path = std::string("/sys/fs/cgroup/x/") + c.file;
    SCOPED_TRACE(path + " " + c.op);
    const Error plain = PathError(c.op, path, c.errnum);
    const Error named = controlFileError(plain, c.file);
    EXPECT_EQ(named.text(), plain.text() + c.why);
    EXPECT_EQ(named.errnum(), c.errnum);
    EXPECT_TRUE(named.Is(ErrorKind::kSystem));
  }
}

// A unified tree whose control files are plain files: the kernel's files always exist, so the
// tests make the ones a group would have.
class UnifiedTreeTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    makeGroupFiles(root_);
  }

  static void makeGroupFiles(const fs::path& dir, const std::string& subtree = "") {
    fs::create_directories(dir);
    WriteFileText(dir / "cgroup.subtree_control", subtree);
    for (const char* f : {"cgroup.procs", "cpu.max", "io.max"}) WriteFileText(dir / f, "");
  }
  // Every level of kGroup with its files and its leaf, as the kernel would show them.
  void makeTree(const std::string& subtree) const {
    for (const char* level : kLevels) makeGroupFiles(root_ + level, subtree);
    makeGroupFiles(root_ + kGroup + "/run");
  }
  Result<UnifiedGroup> open(const std::string& path = kGroup) const {
    return openUnifiedGroup(root_, path);
  }

  ScopedTempDir tmp_{"kadence-cgroup2"};
  const std::string root_ = tmp_.path();
};

// A container's cgroup root (it has cgroup.type, which the tree's real root lacks) that holds
// processes cannot hand controllers down: refused before any write, or, with consent, its
// processes are moved into a leaf, pass after pass while new ones appear.
TEST_F(UnifiedTreeTest, ContainerRootIsRefusedOrItsProcessesMoved) {
  WriteFileText(root_ + "/cgroup.procs", "12\n");
  EXPECT_EQ(text(prepareUnifiedRoot(root_, false)), "");  // the real root may hold processes

  WriteFileText(root_ + "/cgroup.type", "domain\n");
  EXPECT_EQ(text(prepareUnifiedRoot(root_, false)),
            "the container's cgroup root " + root_ +
                " holds its processes, and a group handing controllers down may not "
                "(KADENCE_CONTAINER=nest moves them into a leaf group)");
  EXPECT_FALSE(fs::exists(root_ + "/leaf"));  // nothing made
  EXPECT_EQ(FileText(root_ + "/cgroup.subtree_control"), "");

  // A plain file never empties as the kernel's list does: the moves stop after a few passes.
  makeGroupFiles(root_ + "/leaf");  // the kernel's files of the new group
  testing::internal::CaptureStderr();
  EXPECT_EQ(text(prepareUnifiedRoot(root_, true)),
            "processes kept starting in the container's cgroup root " + root_);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("moving the processes of the container's "
                                                        "cgroup root into " +
                                                        root_ + "/leaf"),
            std::string::npos);
  EXPECT_EQ(FileText(root_ + "/leaf/cgroup.procs"), "12");

  WriteFileText(root_ + "/cgroup.procs", "");
  EXPECT_EQ(text(prepareUnifiedRoot(root_, false)), "");
}

TEST_F(UnifiedTreeTest, EnablesControllersTopDownAndMakesTheLeaf) {
  makeTree("");
  fs::remove_all(root_ + kGroup + "/run");
  Result<UnifiedGroup> g = open();
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(g->dir, root_ + kGroup);
  EXPECT_TRUE(g->found);
  EXPECT_FALSE(g->handsDown);
  ASSERT_EQ(text(completeUnifiedGroup(root_, *g)), "");
  EXPECT_EQ(FileText(root_ + "/cgroup.subtree_control"), "+cpu +io");
  for (const char* level : kLevels)
    EXPECT_EQ(FileText(root_ + level + "/cgroup.subtree_control"), "+cpu +io") << level;
  ASSERT_TRUE(fs::is_directory(root_ + kGroup + "/run"));
  WriteFileText(root_ + kGroup + "/run/cgroup.procs", "");  // as the kernel makes it

  ASSERT_EQ(text(joinUnifiedGroup(g->dir, 1234)), "");
  EXPECT_EQ(FileText(root_ + kGroup + "/run/cgroup.procs"), "1234");
  EXPECT_EQ(FileText(root_ + kGroup + "/cgroup.procs"), "");
  ASSERT_EQ(text(setCpuMax(g->dir, 48000, 100000)), "");
  EXPECT_EQ(FileText(root_ + kGroup + "/cpu.max"), "48000 100000");
  // One device per write; a plain file keeps the last.
  ASSERT_EQ(text(setIoMax(g->dir, {{8, 0}, {254, 16}}, 2097152, 2048)), "");
  EXPECT_EQ(FileText(root_ + kGroup + "/io.max"),
            "254:16 rbps=2097152 wbps=2097152 riops=2048 wiops=2048");
}

TEST_F(UnifiedTreeTest, ControllersHandedDownAlreadyAreLeftAlone) {
  // Levels enabled by an earlier or concurrent run, or by the administrator, are not written.
  makeTree("cpu io memory\n");
  WriteFileText(root_ + "/cgroup.subtree_control", "cpu io\n");
  WriteFileText(root_ + kLevels[1] + std::string("/cgroup.subtree_control"), "io\n");
  Result<UnifiedGroup> g = open();
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->handsDown);
  ASSERT_EQ(text(completeUnifiedGroup(root_, *g)), "");
  // The key's group hands them down: nothing above it is looked at.
  EXPECT_EQ(FileText(root_ + kLevels[1] + std::string("/cgroup.subtree_control")), "io\n");

  WriteFileText(root_ + kGroup + "/cgroup.subtree_control", "cpu\n");
  g = open();
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->handsDown);
  ASSERT_EQ(text(completeUnifiedGroup(root_, *g)), "");
  EXPECT_EQ(FileText(root_ + "/cgroup.subtree_control"), "cpu io\n");
  EXPECT_EQ(FileText(root_ + kLevels[0] + std::string("/cgroup.subtree_control")),
            "cpu io memory\n");
  EXPECT_EQ(FileText(root_ + kLevels[1] + std::string("/cgroup.subtree_control")), "+cpu +io");
  EXPECT_EQ(FileText(root_ + kGroup + "/cgroup.subtree_control"), "+cpu +io");
}

TEST_F(UnifiedTreeTest, MissingGroupIsMadeLevelByLevel) {
  // A plain directory has no control files: the first new level stops the walk, after the root's
  // controllers were enabled and the level made.
  Result<UnifiedGroup> g = open();
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->found);
  EXPECT_EQ(text(completeUnifiedGroup(root_, *g)),
            "open " + root_ + "/Velmora.slice/cgroup.subtree_control: no such file or directory");
  EXPECT_EQ(FileText(root_ + "/cgroup.subtree_control"), "+cpu +io");
  EXPECT_TRUE(fs::is_directory(root_ + "/Velmora.slice"));
  EXPECT_FALSE(fs::exists(root_ + "/Velmora.slice/Scan.slice"));
}

TEST_F(UnifiedTreeTest, MissingControlFileIsNeverCreated) {
  makeTree("cpu io\n");
  fs::remove(root_ + kGroup + "/cpu.max");
  EXPECT_EQ(text(setCpuMax(root_ + kGroup, 20000, 100000)),
            "open " + root_ + kGroup + "/cpu.max: no such file or directory");
  EXPECT_FALSE(fs::exists(root_ + kGroup + "/cpu.max"));
}

TEST_F(UnifiedTreeTest, RefusedPathsMakeNothing) {
  const size_t most = PATH_MAX - 1 - root_.size() - std::string("/cgroup.subtree_control").size();
  const std::string base = "/Velmora.slice/Scan.slice/";
  const std::string longest = base + std::string(most - base.size(), 'k');
  EXPECT_TRUE(open(longest));
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {"/Velmora.slice/Scan.slice/../../etc",
       "cgroups: group path \"/Velmora.slice/Scan.slice/../../etc\" is outside "
       "/Velmora.slice/Scan.slice"},
      {longest + "k",
       "cgroup2: group path too long for " + root_ + " (over " + std::to_string(most) + " bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Result<UnifiedGroup> g = open(c.path);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().text(), c.want);
  }
  EXPECT_FALSE(fs::exists(root_ + "/Velmora.slice"));
  EXPECT_EQ(FileText(root_ + "/cgroup.subtree_control"), "");
}

}  // namespace
}  // namespace kadence
