// Tests of what the loop reads of the host's other groups: pressure and I/O totals, the rates
// between two readings, and which groups are watched.
#include "run-kadence/yield/pressure.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/file_text.h"
#include "tests/support/temp_dir.h"

namespace kadence {
namespace {

TEST(PressureTest, Totals) {
  EXPECT_EQ(parsePressureTotal("some avg10=1.50 avg60=0.00 avg300=0.00 total=123456\n"
                               "full avg10=0.00 avg60=0.00 avg300=0.00 total=99\n"),
            123456u);
  // The "full" line alone, or a total that is no number: nothing to count.
  EXPECT_EQ(parsePressureTotal("full avg10=0.00 total=99\n"), std::nullopt);
  EXPECT_EQ(parsePressureTotal("some avg10=0.00 total=x\n"), std::nullopt);
  EXPECT_EQ(parseIoOps("8:0 rbytes=4096 wbytes=0 rios=3 wios=4 dbytes=0 dios=9\n"
                       "8:16 rbytes=0 wbytes=0 rios=10 wios=0 dbytes=0 dios=0\n"),
            17u);
  EXPECT_EQ(parseIoOps(""), 0u);
  // The others' operations on the key's disks only.
  const std::string stat =
      "8:0 rbytes=0 wbytes=0 rios=3 wios=4\n252:0 rbytes=9 wbytes=0 rios=5 wios=0\n"
      "8:16 rbytes=0 wbytes=0 rios=0 wios=0\n";
  const std::set<std::string> disks = {"252:0", "7:0"};
  EXPECT_EQ(parseIoOps(stat, &disks), 5u);
  EXPECT_EQ(devicesUsed(stat), (std::set<std::string>{"8:0", "252:0"}));
}

TEST(PressureTest, SampleBetweenReadings) {
  const std::map<std::string, GroupTotals> before = {
      {"system.slice", {1000, 2000, 500000, 10}},
      {"gone.slice", {0, 0, 0, 0}},
  };
  const std::map<std::string, GroupTotals> after = {
      {"system.slice", {101000, 2000, 1500000, 310}},
      {"new.slice", {900000, 900000, 900000, 900}},  // made meanwhile: counts from its next
  };
  const OthersSample s = sampleBetween(before, after, 2.0);
  EXPECT_DOUBLE_EQ(s.cpuStallMs, 50);
  EXPECT_DOUBLE_EQ(s.ioStallMs, 0);
  EXPECT_DOUBLE_EQ(s.cpuUseMs, 500);
  EXPECT_DOUBLE_EQ(s.ioOps, 150);
  // A group made anew under the same name counts from zero, not below it.
  const OthersSample fresh = sampleBetween(after, before, 1.0);
  EXPECT_DOUBLE_EQ(fresh.cpuUseMs, 0);
}

// The groups beside the one holding the key, each with a trigger on CPU and on I/O; a group
// holding the key's group is never watched.
TEST(PressureTest, WatchesTheGroupsBesideTheKeys) {
  const ScopedTempDir root("pressure");
  const std::filesystem::path r = root.path();
  for (const char* group : {"system.slice", "user.slice", "Velmora.slice"}) {
    std::filesystem::create_directories(r / group);
    for (const char* file : {"cpu.pressure", "io.pressure", "cpu.stat", "io.stat"})
      WriteFileText(r / group / file, "");
  }
  std::filesystem::remove(r / "user.slice/io.stat");  // a group without the io controller
  std::filesystem::create_directories(r / "Velmora.slice/Scan.slice/k.slice");
  Result<OthersWatch> w = OthersWatch::Open(root.path(), "/Velmora.slice/Scan.slice/k.slice");
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(w->PollFds().size(), 4u);
  EXPECT_TRUE(w->IsCpu(0));
  EXPECT_FALSE(w->IsCpu(1));
  // What the kernel was told, as a regular file keeps it. The files are read through the
  // descriptors opened here, from now on.
  using std::string_literals::operator""s;
  EXPECT_EQ(FileText(r / "user.slice/cpu.pressure"), "some 150000 1000000\0"s);
  EXPECT_EQ(FileText(r / "user.slice/io.pressure"), "some 50000 500000\0"s);

  WriteFileText(r / "system.slice/cpu.pressure", "some avg10=0.00 total=70\n");
  WriteFileText(r / "system.slice/io.pressure", "some avg10=0.00 total=80\n");
  WriteFileText(r / "system.slice/cpu.stat", "usage_usec 90\nuser_usec 80\n");
  WriteFileText(r / "system.slice/io.stat", "8:0 rbytes=1 wbytes=1 rios=1 wios=2\n");
  const std::map<std::string, GroupTotals> t = w->Totals({"8:0"});
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t.at("user.slice").ioOps, 0u);
  EXPECT_EQ(t.at("system.slice").cpuStallUsec, 70u);
  EXPECT_EQ(t.at("system.slice").ioStallUsec, 80u);
  EXPECT_EQ(t.at("system.slice").cpuUseUsec, 90u);
  EXPECT_EQ(t.at("system.slice").ioOps, 3u);
  EXPECT_FALSE(w->Stale());
  std::filesystem::create_directories(r / "machine.slice");
  EXPECT_TRUE(w->Stale());

  // A group whose kernel keeps no pressure: nothing to follow.
  Result<OthersWatch> none = OthersWatch::Open(root.path(), "/Velmora.slice");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "open " + (r / "machine.slice/cpu.pressure").string() + ": no such file or directory");
}

}  // namespace
}  // namespace kadence
