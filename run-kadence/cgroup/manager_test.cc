// Tests of the keyed groups: listing on each layout, reading limits and usage from the control
// files, the systemd slice paths and the base-slice guard.
#include "run-kadence/cgroup/manager.h"

#include <gtest/gtest.h>

#include "run-kadence/cgroup/systemd.h"
#include "run-kadence/cgroup/v1.h"
#include "run-kadence/cgroup/v2.h"
#include "tests/support/fake_cgroup_tree.h"

namespace kadence {
namespace {

// Written without a leading slash because the fake tree takes relative paths, while group paths
// read back from a manager start with one. It has to match the base a default `Cgroup2` uses, or
// the listings below would find nothing.
constexpr char kBase[] = "Velmora.slice/Scan.slice";

// Flattens each directory to one string, so a single comparison checks path, both roles and order.
// A directory with neither role shows as its bare path.
std::vector<std::string> describe(const std::vector<GroupDir>& dirs) {
  std::vector<std::string> out;
  out.reserve(dirs.size());
  for (const GroupDir& d : dirs)
    out.push_back(d.path + (d.keyed ? " keyed" : "") + (d.leaf ? " leaf" : ""));
  return out;
}

TEST(KeyedGroupsParseTest, ControlFileTexts) {
  // The result is quota over period as a percentage of one CPU: 20000 / 100000 gives 20.
  EXPECT_EQ(parseCpuMax("20000 100000\n"), 20.0);
  EXPECT_EQ(parseCpuMax("12500 100000"), 12.5);
  EXPECT_EQ(parseCpuMax("max 100000\n"), std::nullopt);
  // A zero period must give no limit instead of a division by zero.
  EXPECT_EQ(parseCpuMax("20000 0"), std::nullopt);
  // The word and the 0 are dropped, and file order is kept: sorting is not this parser's job.
  EXPECT_EQ(parsePids("42\n7\nx\n0\n"), (std::vector<int>{42, 7}));

  // "max" keeps its name with no value, so an unlimited rate differs from an absent one; a word
  // without "=" leaves no name at all. The blank line adds no device, hence two entries.
  const auto nested = parseNestedKeyed("8:0 rbps=1048576 wbps=max riops=12 junk\n\n259:1 rios=3\n");
  ASSERT_EQ(nested.size(), 2u);
  EXPECT_EQ(nested.at("8:0").at("rbps"), 1048576u);
  EXPECT_EQ(nested.at("8:0").at("wbps"), std::nullopt);
  EXPECT_EQ(nested.at("8:0").at("riops"), 12u);
  EXPECT_EQ(nested.at("8:0").count("junk"), 0u);
  EXPECT_EQ(nested.at("259:1").at("rios"), 3u);

  std::map<std::string, DiskUse> disks;
  // Two calls fill one map: the flag false stores byte counts, true stores operation counts. The
  // Sync and Total lines, and the total that names no device, must neither change a count nor add
  // an entry.
  parseBlkioStat("8:0 Read 4096\n8:0 Write 512\n8:0 Sync 9\n8:0 Total 4608\nTotal 4608\n", false,
                 &disks);
  parseBlkioStat("8:0 Read 2\n8:0 Write 1\n", true, &disks);
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks["8:0"].readBytes, 4096u);
  EXPECT_EQ(disks["8:0"].writeBytes, 512u);
  EXPECT_EQ(disks["8:0"].readOps, 2u);
  EXPECT_EQ(disks["8:0"].writeOps, 1u);
  EXPECT_EQ(parseFlatKeyed("8:0 1048576\n8:16 x\n"),
            (std::map<std::string, uint64_t>{{"8:0", 1048576}}));
}

TEST(KeyedGroupsTest, SystemdSliceOfKey) {
  // Without a uid the user manager's group stays empty, so paths start at the tree's root. Each
  // slice repeats its parents' names joined by dashes, as systemd requires of nested slices.
  const Systemd systemd{Key()};
  EXPECT_EQ(systemd.GroupOf(Key("on.slice/demand.slice")),
            "/Velmora.slice/Velmora-Scan.slice/Velmora-Scan-on.slice/"
            "Velmora-Scan-on-demand.slice");
  EXPECT_EQ(systemd.GroupOf(Key()), "/Velmora.slice/Velmora-Scan.slice");
  // The slices runs make for keys whose bytes systemd escapes, level by level.
  const std::pair<const char*, const char*> escaped[] = {
      {"a/b.slice", "/Velmora-Scan-a\\x2fb.slice"},
      {"a b.slice", "/Velmora-Scan-a\\x20b.slice"},
      {"x.slice/.hidden.slice", "/Velmora-Scan-x.slice/Velmora-Scan-x-\\x2ehidden.slice"},
      {"sp ace.slice/\xC3\xBC.slice",
       "/Velmora-Scan-sp\\x20ace.slice/Velmora-Scan-sp\\x20ace-\\xc3\\xbc.slice"},
  };
  // A slash separates levels just after ".slice"; in "a/b.slice" it belongs to the name and
  // becomes \x2f, giving one level. A leading dot and each byte of a non-ASCII letter are escaped
  // too.
  for (const auto& [key, below] : escaped) {
    SCOPED_TRACE(key);
    EXPECT_EQ(systemd.GroupOf(Key(key)), std::string("/Velmora.slice/Velmora-Scan.slice") + below);
  }
  // A key with a level that names no slice has no group.
  EXPECT_EQ(systemd.GroupOf(Key(".slice")), std::nullopt);
}

class V2TreeTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string b = kBase;
    tree_.Group(b + "/on.slice", {{"cpu.max", "max 100000\n"}, {"cgroup.procs", ""}});
    // Disk 8:16 has a limit but no line in io.stat, and 8:0 mixes numbers with "max", so reading
    // has to merge both files by device.
    tree_.Group(b + "/on.slice/demand.slice",
                {{"cgroup.procs", ""},
                 {"cpu.max", "20000 100000\n"},
                 {"cpu.stat",
                  "usage_usec 1500000\nuser_usec 1000000\nnr_periods 10\nnr_throttled 4\n"
                  "throttled_usec 250000\n"},
                 {"io.max", "8:0 rbps=1048576 wbps=1048576 riops=max wiops=50\n8:16 rbps=1\n"},
                 {"io.stat", "8:0 rbytes=4096 wbytes=0 rios=1 wios=0 dbytes=0 dios=0\n"}});
    // The processes sit in the leaf alone, in descending order, so a reader must look below the
    // keyed group and sort what it finds.
    tree_.Group(b + "/on.slice/demand.slice/run", {{"cgroup.procs", "42\n7\n"}});
    // Without the ".slice" ending this directory is no keyed group, and its name is not a leaf's
    // either, yet a listing still includes it.
    tree_.Group(b + "/other", {{"cgroup.procs", "9\n"}});
    // A sibling of the base: listings must not reach it and removal must refuse it.
    tree_.Group("Velmora.slice/outside.slice");
  }

  FakeCgroupTree tree_;
  // `UseTree` takes the place of `Find`, so the tests do not depend on the host's mounts. The
  // initializer reads `tree_`, which must therefore be declared first.
  Cgroup2 v2_ = [this] {
    Cgroup2 m{Key()};
    m.UseTree({Hierarchy{"unified", tree_.root()}});
    return m;
  }();
};

TEST_F(V2TreeTest, ListsParentsFirstWithRoles) {
  Result<std::vector<GroupDir>> all = v2_.List(Key());
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(describe(*all), (std::vector<std::string>{
                                "/Velmora.slice/Scan.slice/on.slice keyed",
                                "/Velmora.slice/Scan.slice/on.slice/demand.slice keyed",
                                "/Velmora.slice/Scan.slice/on.slice/demand.slice/run leaf",
                                "/Velmora.slice/Scan.slice/other",
                            }));
  Result<std::vector<GroupDir>> one = v2_.List(Key("on.slice/demand.slice"));
  ASSERT_TRUE(one);
  EXPECT_EQ(describe(*one), (std::vector<std::string>{
                                "/Velmora.slice/Scan.slice/on.slice/demand.slice keyed",
                                "/Velmora.slice/Scan.slice/on.slice/demand.slice/run leaf",
                            }));
  // A key whose group does not exist gives an empty list, not an error.
  Result<std::vector<GroupDir>> none = v2_.List(Key("off.slice"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The guard holds below the parser's own check.
  Result<std::vector<GroupDir>> out = v2_.List(Key("../../Velmora.slice"));
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().text().find("is outside /Velmora.slice/Scan.slice"), std::string::npos);
  // A `Status` holds a value when it carries an error, so true here means refused. The base itself
  // is refused as well as paths outside it.
  EXPECT_TRUE(v2_.Remove("/Velmora.slice/Scan.slice").has_value());
  EXPECT_TRUE(v2_.Remove("/Velmora.slice/outside.slice").has_value());
  EXPECT_TRUE(tree_.Exists("Velmora.slice/outside.slice"));
}

TEST_F(V2TreeTest, ReadsLimitsUsageAndTheLeafsProcesses) {
  const GroupState s = v2_.Read("/Velmora.slice/Scan.slice/on.slice/demand.slice");
  EXPECT_TRUE(s.errors.empty());
  EXPECT_EQ(s.pids, (std::vector<int>{7, 42}));
  EXPECT_EQ(s.cpuPercent, 20.0);
  // Taken from usage_usec, the total, not from user_usec, which is 1000000 here.
  EXPECT_EQ(s.cpuUsec, 1500000u);
  EXPECT_EQ(s.throttledUsec, 250000u);
  EXPECT_EQ(s.throttledCount, 4u);
  // Stops the test before the `at` calls below, which throw for a missing disk.
  ASSERT_EQ(s.disks.size(), 2u);
  // A limited disk that io.stat does not list has done nothing yet.
  EXPECT_EQ(s.disks.at("8:16").readBytes, 0u);
  EXPECT_EQ(s.disks.at("8:16").writeOps, 0u);
  const DiskUse& d = s.disks.at("8:0");
  EXPECT_EQ(d.readBps, 1048576u);
  EXPECT_EQ(d.writeBps, 1048576u);
  // "max" reads as no limit, unlike the zero write count below, which is a known value.
  EXPECT_EQ(d.readIops, std::nullopt);
  EXPECT_EQ(d.writeIops, 50u);
  EXPECT_EQ(d.readBytes, 4096u);
  EXPECT_EQ(d.writeOps, 0u);

  // Files a group lacks are unknowns, not errors.
  const GroupState top = v2_.Read("/Velmora.slice/Scan.slice/on.slice");
  EXPECT_TRUE(top.errors.empty());
  EXPECT_TRUE(top.pids.empty());
  // Here cpu.max exists and says "max", so none means unlimited; for the usage below, none means
  // there is no cpu.stat.
  EXPECT_EQ(top.cpuPercent, std::nullopt);
  EXPECT_EQ(top.cpuUsec, std::nullopt);
}

TEST(V1TreeTest, ReadsEveryHierarchysFiles) {
  FakeCgroupTree fake;
  const std::string g = "/Velmora.slice/Scan.slice/k.slice";
  fake.Group("cpu" + g, {{"cgroup.procs", "5\n"},
                         {"cpu.cfs_quota_us", "34000\n"},
                         {"cpu.cfs_period_us", "100000\n"},
                         {"cpu.stat", "nr_periods 9\nnr_throttled 3\nthrottled_time 2500000\n"}});
  // Process 5 is also in cpu and 6 also in blkio, so the merged list must drop repeats.
  fake.Group("cpuacct" + g, {{"cgroup.procs", "5\n6\n"}, {"cpuacct.usage", "7000000\n"}});
  fake.Group("blkio" + g,
             {{"cgroup.procs", "6\n"},
              {"blkio.throttle.read_bps_device", "254:0 1048576\n"},
              {"blkio.throttle.write_bps_device", "254:0 1048576\n"},
              {"blkio.throttle.read_iops_device", "254:0 1024\n"},
              {"blkio.throttle.write_iops_device", ""},
              {"blkio.throttle.io_service_bytes", "254:0 Read 1\n"},
              {"blkio.throttle.io_service_bytes_recursive", "254:0 Read 8192\n254:0 Write 0\n"},
              {"blkio.throttle.io_serviced", "254:0 Read 2\n254:0 Write 0\n"}});
  fake.Group("pids" + g, {{"cgroup.procs", ""}});
  Cgroups v1{Key()};
  std::vector<Hierarchy> hierarchies;
  for (const char* h : {"pids", "cpu", "cpuacct", "blkio"})
    hierarchies.push_back(Hierarchy{h, fake.Path(h)});
  v1.UseTree(std::move(hierarchies));

  const GroupState s = v1.Read(g);
  EXPECT_TRUE(s.errors.empty());
  EXPECT_EQ(s.pids, (std::vector<int>{5, 6}));
  EXPECT_EQ(s.cpuPercent, 34.0);
  // The v1 files count nanoseconds: 7000000 becomes 7000 microseconds, and a throttled time of
  // 2500000 becomes 2500.
  EXPECT_EQ(s.cpuUsec, 7000u);
  EXPECT_EQ(s.throttledUsec, 2500u);
  EXPECT_EQ(s.throttledCount, 3u);
  const DiskUse& d = s.disks.at("254:0");
  EXPECT_EQ(d.readBps, 1048576u);
  EXPECT_EQ(d.readIops, 1024u);
  // The control file exists but is empty, which means no limit for the disk.
  EXPECT_EQ(d.writeIops, std::nullopt);
  EXPECT_EQ(d.readBytes, 8192u);  // the recursive count, which includes the groups below
  // The operations have no recursive file in this tree, so the plain one supplies the count.
  EXPECT_EQ(d.readOps, 2u);

  // No quota is -1.
  fake.Group("cpu" + g, {{"cpu.cfs_quota_us", "-1\n"}});
  EXPECT_EQ(v1.Read(g).cpuPercent, std::nullopt);

  // A group present in some hierarchies only is listed once.
  fake.Group("blkio" + g + "/sub.slice");
  Result<std::vector<GroupDir>> dirs = v1.List(Key());
  ASSERT_TRUE(dirs);
  // The first group lies in all four hierarchies and the second in blkio alone; each appears once,
  // the parent first.
  EXPECT_EQ(describe(*dirs), (std::vector<std::string>{g + " keyed", g + "/sub.slice keyed"}));
}

}  // namespace
}  // namespace kadence
