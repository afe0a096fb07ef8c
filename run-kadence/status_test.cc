// Tests of status: the table and the JSON document of a fake v2 tree, and their value formats.
#include "run-kadence/status.h"

#include <gtest/gtest.h>

#include <sstream>

#include "run-kadence/cgroup/systemd.h"
#include "run-kadence/cgroup/v2.h"
#include "run-kadence/yield/marks.h"
#include "tests/support/fake_cgroup_tree.h"

namespace kadence {
namespace {

// Checks the text that StatusAction produces by running it against a fake cgroup v2 tree held in
// files. The fixture builds a keyed group, a keyed group inside it and a process group below that;
// status() then puts a new Cgroup2 over the tree and runs the action for one key. Output gathers
// in out_ and err_, so a test that calls status() twice must clear out_ between the calls. The
// later tests build a separate tree for each case, or call the value formatters directly.
class StatusTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string b = "Velmora.slice/Scan.slice";
    // With no throttle counters, cgroup.events or io files, this group's row shows "?" for
    // THROTTLED and STATE and "-" for both levels.
    tree_.Group(
        b + "/on.slice",
        {{"cgroup.procs", ""}, {"cpu.max", "max 100000\n"}, {"cpu.stat", "usage_usec 2000000\n"}});
    // The quota 20000 of 100000 reads as 20%, which is CPU level 1, while these disk limits match
    // no level and so read as custom. 1572864 bytes are 1.5 times 1048576, hence 1.5 MiB.
    tree_.Group(b + "/on.slice/demand.slice",
                {{"cgroup.procs", ""},
                 {"cpu.max", "20000 100000\n"},
                 {"cpu.stat", "usage_usec 1500000\nnr_throttled 4\nthrottled_usec 250000\n"},
                 {"cgroup.events", "populated 1\nfrozen 0\n"},
                 {"io.max", "8:0 rbps=1048576 wbps=1048576 riops=max wiops=50\n"},
                 {"io.stat",
                  "8:0 rbytes=1572864 wbytes=0 rios=3 wios=0\n8:16 rbytes=0 wbytes=0 rios=0 "
                  "wios=0\n"}});
    // The processes sit below the keyed group, whose own cgroup.procs is empty. They must appear
    // in demand.slice's row, sorted as 7 42, but not in on.slice's, and run gets no row.
    tree_.Group(b + "/on.slice/demand.slice/run", {{"cgroup.procs", "42\n7\n"}});
  }
  int status(const std::string& key, bool json) {
    const Cgroup2 v2 = tree_.Unified<Cgroup2>();
    return StatusAction({&v2}, Key(key), json, &out_, &err_);
  }

  FakeCgroupTree tree_;
  std::string out_, err_;
};

TEST_F(StatusTest, Table) {
  EXPECT_EQ(status("", false), 0);
  // Disk 8:16 has neither limits nor traffic, so the table leaves it out; the JSON test expects
  // it.
  EXPECT_EQ(out_,
            "GROUP                  METHOD   LEVELS    CPU  USED   THROTTLED  STATE    PIDS\n"
            "  DISK  READ LIMIT        WRITE LIMIT      READ          WRITTEN\n"
            "on.slice               cgroup2  -/-       -    2.00s  ?          ?        -\n"
            "on.slice/demand.slice  cgroup2  1/custom  20%  1.50s  0.25s (4)  running  7 42\n"
            "  8:0   1 MiB/s max op/s  1 MiB/s 50 op/s  1.5 MiB 3 op  0 B 0 op\n");
  EXPECT_EQ(err_, "");
}

TEST_F(StatusTest, Json) {
  // A key narrows the result to its own group and those below, so the parent on.slice must not
  // appear.
  EXPECT_EQ(status("on.slice/demand.slice", true), 0);
  EXPECT_EQ(out_,
            R"({"groups": [
  {"method": "cgroup2", "owner": "kadence", "path": "/Velmora.slice/Scan.slice/on.slice/demand.slice", "key_path": "on.slice/demand.slice", "pids": [7, 42],
   "cpu": {"limit_percent": 20, "usage_usec": 1500000, "throttled_usec": 250000, "throttled_count": 4},
   "disks": [
    {"device": "8:0", "read_bps": 1048576, "write_bps": 1048576, "read_iops": null, "write_iops": 50,
     "read_bytes": 1572864, "write_bytes": 0, "read_ops": 3, "write_ops": 0},
    {"device": "8:16", "read_bps": null, "write_bps": null, "read_iops": null, "write_iops": null,
     "read_bytes": 0, "write_bytes": 0, "read_ops": 0, "write_ops": 0}
   ],
   "levels": {"cpu": 1, "io": "custom"}, "paused": false, "yield": null,
   "errors": []}
]}
)");
}

// A yielding key: its ceiling, and its loop only while one holds the group's lock.
TEST_F(StatusTest, YieldingKey) {
  const std::string dir = tree_.Path("Velmora.slice/Scan.slice/on.slice/demand.slice");
  // A returned error makes the condition true, so a host that refuses the attributes skips the
  // test instead of failing it.
  if (WriteCeiling(dir, {*Level::From(7), *Level::From(6)}))
    GTEST_SKIP() << "no trusted extended attributes here (they need root)";
  ASSERT_FALSE(WriteLoopMark(dir, 4242, true));
  // Holding the lock here stands for a live loop; the mark alone does not make status report one.
  Result<std::optional<UniqueFd>> lock = LockGroup(dir);
  ASSERT_TRUE(lock && *lock);
  EXPECT_EQ(status("on.slice/demand.slice", false), 0);
  EXPECT_NE(out_.find("running  7 42\n  yield: ceiling 7/6, yielding, loop 4242\n  8:0 "),
            std::string::npos)
      << out_;
  out_.clear();
  EXPECT_EQ(status("on.slice/demand.slice", true), 0);
  EXPECT_NE(out_.find(R"("paused": false, "yield": {"ceiling": {"cpu": 7, "io": 6}, )"
                      R"("yielding": true, "loop_pid": 4242},)"),
            std::string::npos)
      << out_;
  // The mark with pid 4242 stays behind, yet without the lock the row must say that no loop runs.
  // The ceiling is still shown.
  lock->reset();
  out_.clear();
  EXPECT_EQ(status("on.slice/demand.slice", false), 0);
  EXPECT_NE(out_.find("  yield: ceiling 7/6, no loop running\n"), std::string::npos) << out_;
}

TEST_F(StatusTest, KeyWithoutGroup) {
  // A missing group gives exit status 1, but the output remains a complete JSON document and the
  // reason goes only to err_.
  EXPECT_EQ(status("off.slice", true), 1);
  EXPECT_EQ(out_, "{\"groups\": []}\n");
  EXPECT_EQ(err_, "status: no group for key off.slice\n");
}

// The LEVELS and STATE cells of one group whose files hold the given texts.
TEST(StatusLevelsTest, LimitsReadBackAsLevels) {
  const std::string both = "rbps=5242880 wbps=5242880 riops=3072 wiops=3072";
  const struct {
    const char* cpuMax;
    std::string ioMax;
    const char* events;
    // LEVELS, CPU and STATE joined by single spaces: 34000 of 100000 with both disks at the rates
    // above gives "2/3 34% running".
    const char* want;
  } cases[] = {
      {"34000 100000", "8:0 " + both + "\n8:16 " + both + "\n", "frozen 0\n", "2/3 34% running"},
      {"100000 100000", "", "frozen 1\n", "7/- 100% paused"},
      // Limits set by hand match no level; a disk left unlimited does not count.
      {"33000 100000", "8:0 " + both + "\n8:16 rbps=1 wbps=1 riops=1 wiops=1\n", "",
       "custom/custom 33% ?"},
      {"max 100000", "8:0 " + both + "\n8:16 rbps=max wbps=max riops=max wiops=max\n", "",
       "-/3 - ?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    FakeCgroupTree tree;
    std::map<std::string, std::string> files = {
        {"cgroup.procs", ""}, {"cpu.max", c.cpuMax}, {"io.max", c.ioMax}};
    // An empty text means the file is not created at all, which is what makes STATE read "?".
    if (*c.events != '\0') files["cgroup.events"] = c.events;
    tree.Group("Velmora.slice/Scan.slice/k.slice", files);
    const Cgroup2 v2 = tree.Unified<Cgroup2>();
    std::string out, err;
    EXPECT_EQ(StatusAction({&v2}, Key("k.slice"), false, &out, &err), 0) << err;
    // The cells of the group's line: LEVELS, CPU and STATE.
    std::istringstream line(out.substr(out.find("\nk.slice ") + 1));
    // Splitting on white space works only while each column is one word. A THROTTLED cell such as
    // "0.25s (4)" would push STATE out of index 6, so these cases have no cpu.stat.
    std::string cell[7];
    for (std::string& x : cell) line >> x;
    EXPECT_EQ(cell[2] + " " + cell[3] + " " + cell[6], c.want) << out;
  }
}

TEST(StatusFormatTest, Values) {
  // The pairs sit on both sides of a unit change: 1023 stays in bytes and 1024 becomes 1 KiB.
  // UINT64_MAX is one byte short of 16 EiB and rounds up to it.
  const std::pair<uint64_t, const char*> bytes[] = {
      {0, "0 B"},         {1023, "1023 B"},     {1024, "1 KiB"},        {1536, "1.5 KiB"},
      {1048576, "1 MiB"}, {12582912, "12 MiB"}, {314572800, "300 MiB"}, {UINT64_MAX, "16 EiB"},
  };
  for (const auto& [n, want] : bytes) EXPECT_EQ(humanBytes(n), want) << n;
  const std::pair<std::string_view, const char*> strings[] = {
      {"plain/path.slice", R"("plain/path.slice")"},
      {"q\"b\\", R"("q\"b\\")"},
      {std::string_view("\t\n\x01\x7f", 4), R"("\u0009\u000a\u0001\u007f")"},
      {"é", "\"é\""},
      {"\xff\xc3", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not UTF-8
  };
  for (const auto& [s, want] : strings) EXPECT_EQ(jsonString(s), want);
}

}  // namespace
}  // namespace kadence
