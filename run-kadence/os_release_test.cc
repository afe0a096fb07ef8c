// Tests of the tool's OS release reader, its pattern, OsName, FileExists and the real handle.
#include "run-kadence/os_release.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <regex>
#include <vector>

#include "tests/support/fake_fs.h"
#include "tests/support/scoped_override.h"
#include "tests/support/temp_dir.h"

namespace kadence {
namespace {

// Puts a fake filesystem into appFs, the global that readOsRelease reads through, and runs one
// read. The fake notes each access in log, so a test can check which paths were tried and in which
// order, not just the resulting map.
OsReleaseMap readWith(std::map<std::string, FakeFile> files, std::vector<std::string>* log) {
  ScopedOverride<AppFs> fs(appFs, fakeFs(std::move(files), log));
  return readOsRelease();
}

// The key ends at the first "=", so NAME=A=B gives "A=B", and spaces beside the "=" stay in key
// and value. Double quotes are stripped from both ends of the value however many there are, while
// single quotes and quotes inside the value or in the key stay. A later duplicate wins, and a line
// without "=" is skipped, but an empty key is kept. A line one byte over the limit ends the
// reading: ID=a from before it survives and ID=b after it is not seen.
TEST(OsReleaseTest, LineRules) {
  const std::string longValue(65533, 'y');  // "X=" + this is exactly the 65,535-byte limit
  const struct {
    std::string content;
    OsReleaseMap want;
  } cases[] = {
      {"ID=\"tarnwoodos\"\n", {{"ID", "tarnwoodos"}}},
      {"ID=TarnwoodOS\n", {{"ID", "TarnwoodOS"}}},
      {"ID = tarnwoodos\n", {{"ID ", " tarnwoodos"}}},
      {"ID='tarnwoodos'\n", {{"ID", "'tarnwoodos'"}}},
      {"NAME=A=B\n", {{"NAME", "A=B"}}},
      {"VERSION=\"\"7\"\"\n", {{"VERSION", "7"}}},
      {"A=\"x\"y\"\n\"B\"=\"\n", {{"A", "x\"y"}, {"\"B\"", ""}}},
      {"#ID=x\n", {{"#ID", "x"}}},
      {"ID=first\nID=second\n", {{"ID", "second"}}},
      {"# comment\n\nplain words\n=empty key\nID=x", {{"", "empty key"}, {"ID", "x"}}},
      {" \t\vPRETTY_NAME=\"Tarnwood OS 8\"\u00a0\r\nID=x\r\n",
       {{"PRETTY_NAME", "Tarnwood OS 8"}, {"ID", "x"}}},
      {"X=" + longValue + "\nID=x\n", {{"X", longValue}, {"ID", "x"}}},
      {"ID=a\nX=" + longValue + "y\nID=b\n", {{"ID", "a"}}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> log;
    EXPECT_EQ(readWith({{"/etc/os-release", {c.content}}}, &log), c.want)
        << testing::PrintToString(c.content.substr(0, 80));
    // The log must hold this single access, also for the overlong line: trouble with the content
    // does not lead to the system-release file.
    EXPECT_EQ(log, std::vector<std::string>{"open /etc/os-release"});
  }
}

// The choice of file depends on the open alone. The fallback holds a line that would match, so an
// ID of "tarnwoodos" in the result would show that it had been used.
TEST(OsReleaseTest, ReadErrorKeepsEarlierLinesAndNeverFallsBack) {
  const FakeFile fallback{"TarnwoodOS release 7\n"};
  std::vector<std::string> log;
  // The error comes in the middle of the third line. The two complete lines are kept, and the
  // fragment "VERS", which has no "=", adds nothing.
  EXPECT_EQ(readWith({{"/etc/os-release", {"ID=a\nNAME=b\nVERS", EIO}},
                      {"/etc/system-release", fallback}},
                     &log),
            (OsReleaseMap{{"ID", "a"}, {"NAME", "b"}}));
  EXPECT_EQ(log, std::vector<std::string>{"open /etc/os-release"});

  // A directory opens; its first read fails.
  log.clear();
  EXPECT_EQ(readWith({{"/etc/os-release", kDirectory}, {"/etc/system-release", fallback}}, &log),
            OsReleaseMap{});
  EXPECT_EQ(log, std::vector<std::string>{"open /etc/os-release"});

  // An empty file has opened too, so its empty map is the final answer.
  log.clear();
  EXPECT_EQ(readWith({{"/etc/os-release", {""}}, {"/etc/system-release", fallback}}, &log),
            OsReleaseMap{});
  EXPECT_EQ(log, std::vector<std::string>{"open /etc/os-release"});
}

// No case supplies /etc/os-release, so its open fails and the ID comes from the first word of the
// system-release file, lower-cased. "Tarnwood OS release 8" therefore gives just "tarnwood". A
// text that does not match, an unreadable file and an absent one all give an empty map instead of
// an error.
TEST(OsReleaseTest, SystemReleaseFallback) {
  const struct {
    std::optional<FakeFile> systemRelease;
    OsReleaseMap want;
  } cases[] = {
      {FakeFile{"TarnwoodOS release 7.9 (Core)\n"}, {{"ID", "tarnwoodos"}}},
      {FakeFile{"TarnwoodOS\nrelease 8\n"}, {{"ID", "tarnwoodos"}}},
      {FakeFile{"\n\n  Tarnwood OS release 8\n"}, {{"ID", "tarnwood"}}},
      {FakeFile{"TarnwoodOS 8\n"}, {}},
      {FakeFile{"", EACCES}, {}},
      {std::nullopt, {}},
  };
  for (const auto& c : cases) {
    std::map<std::string, FakeFile> files;
    // With no entry in the map, the fake has neither file.
    if (c.systemRelease) files["/etc/system-release"] = *c.systemRelease;
    std::vector<std::string> log;
    EXPECT_EQ(readWith(files, &log), c.want)
        << (c.systemRelease ? testing::PrintToString(c.systemRelease->data) : "no file");
    // Both accesses are expected in this order in each case, also when the second one fails.
    EXPECT_EQ(log, (std::vector<std::string>{"open /etc/os-release", "read /etc/system-release"}));
  }
}

// The matcher keeps the case of the word; lower-casing is left to readOsRelease. Nothing is
// required after "release", so "releases" matches as well. In " release" the word itself is taken
// as the group, and no second one follows, so there is no match.
TEST(OsReleaseTest, Pattern) {
  const struct {
    std::string content;
    std::optional<std::string> want;
  } cases[] = {
      {"TarnwoodOS release 7.9 (Core)", "TarnwoodOS"},
      {"TarnwoodOS Linux\nrelease 8", "TarnwoodOS"},  // the \s before release is the line feed
      {"TarnwoodOS\n\nrelease 8", std::nullopt},      // `.` stops at the first line feed
      {"\n \t\r\f\nTarnwoodOS release", "TarnwoodOS"},
      {"TarnwoodOS\trelease", "TarnwoodOS"},
      {"TarnwoodOS\rrelease", "TarnwoodOS"},
      {"TarnwoodOS\frelease", "TarnwoodOS"},
      {"TarnwoodOS\vrelease 8", std::nullopt},  // vertical tab is no \s
      {"\vTarnwoodOS release", "\vTarnwoodOS"},
      {"TarnwoodOS\xc2\xa0release", std::nullopt},  // nor is a no-break space
      {"T\xc3\xa4rnwood release", "T\xc3\xa4rnwood"},
      {"TarnwoodOS server releases", "TarnwoodOS"},
      {"TarnwoodOS Release 8", std::nullopt},
      {"TarnwoodOSrelease", std::nullopt},
      {"release release", "release"},
      {" release", std::nullopt},
      {"", std::nullopt},
      {" \n ", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(matchSystemRelease(c.content), c.want) << testing::PrintToString(c.content);
}

// The matcher against a backtracking engine with the same classes spelled out, on many short
// texts built from the pieces that matter.
TEST(OsReleaseTest, PatternAgreesWithBacktrackingEngine) {
  // The classes are written out because the library's \s would also take a vertical tab, and its
  // `.` would stop at a carriage return as well as at a line feed.
  const std::regex oracle(R"(^[ \t\n\f\r]*([^ \t\n\f\r]+)[^\n]*[ \t\n\f\r]release)");
  // "rel" and "ease" can meet to form "release" or stand apart as near misses, and the last piece
  // is one two-byte character.
  const char* const pieces[] = {" ",       "\t",  "\n",   "\v", "\r", "\f",
                                "release", "rel", "ease", "x",  "7",  "\xc3\xa4"};
  // A fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(20240611);
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    // From 0 to 8 pieces, so the empty text is among those tried.
    const int n = static_cast<int>(rng() % 9);
    for (int j = 0; j < n; ++j) s += pieces[rng() % std::size(pieces)];
    std::smatch m;
    std::optional<std::string> want;
    if (std::regex_search(s, m, oracle)) want = m[1].str();
    // Stops at the first disagreement and prints the text with its control characters escaped.
    ASSERT_EQ(matchSystemRelease(s), want) << testing::PrintToString(s);
  }
}

// The key must be exactly "ID": the "ID " that a line such as "ID = x" produces is not found, and
// the name is then empty.
TEST(OsReleaseTest, OsName) {
  const struct {
    OsReleaseMap map;
    std::string want;
  } cases[] = {
      {{{"ID", "TarnwoodOS"}}, "tarnwoodos"},
      {{{"ID", "tarnwoodos"}, {"NAME", "Other"}}, "tarnwoodos"},
      {{{"ID ", " tarnwoodos"}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    // OsName reads the global map, so each case swaps in its own.
    ScopedOverride<OsReleaseMap> release(osRelease, c.map);
    EXPECT_EQ(OsName(), c.want);
  }
}

// Returns true only if all bytes were written and the close succeeded. fclose comes first in the
// last expression so that the file is closed after a short write too, and its result counts
// because buffered data may reach the file only then.
bool writeFile(const std::string& path, const std::string& data) {
  FILE* f = ::fopen(path.c_str(), "we");
  if (f == nullptr) return false;
  const bool ok = ::fwrite(data.data(), 1, data.size(), f) == data.size();
  return ::fclose(f) == 0 && ok;
}

// Links are followed, so the answer is about the target: a link to a file exists, a dangling one
// does not. A path that goes through a regular file as if it were a directory is simply absent.
TEST(OsReleaseTest, FileExists) {
  ScopedTempDir dir("kadence-os");
  ASSERT_FALSE(dir.path().empty());
  const std::string file = dir.path() + "/file";
  ASSERT_TRUE(writeFile(file, "x"));
  ASSERT_EQ(::symlink(file.c_str(), (dir.path() + "/link").c_str()), 0);
  ASSERT_EQ(::symlink((dir.path() + "/missing").c_str(), (dir.path() + "/dangling").c_str()), 0);

  EXPECT_TRUE(FileExists(file));
  EXPECT_TRUE(FileExists(dir.path()));
  EXPECT_TRUE(FileExists(dir.path() + "/link"));
  EXPECT_FALSE(FileExists(dir.path() + "/dangling"));
  EXPECT_FALSE(FileExists(dir.path() + "/missing"));
  EXPECT_FALSE(FileExists(file + "/below-a-file"));
}

// Runs the real handle through the same calls the fake answers, so that the behaviour the fake
// imitates is also checked against the system.
TEST(OsReleaseTest, OsFsOnRealFiles) {
  ScopedTempDir dir("kadence-os");
  ASSERT_FALSE(dir.path().empty());
  const std::string file = dir.path() + "/os-release";
  ASSERT_TRUE(writeFile(file, "ID=x\nNAME=\"y\"\n"));
  const AppFs fs = OsFs();

  Result<std::string> data = fs.readFile(file);
  ASSERT_TRUE(data) << data.error().text();
  EXPECT_EQ(*data, "ID=x\nNAME=\"y\"\n");

  Result<std::unique_ptr<Reader>> r = fs.open(file);
  ASSERT_TRUE(r) << r.error().text();
  OsReleaseMap m;
  readOsReleaseLines(**r, &m);
  EXPECT_EQ(m, (OsReleaseMap{{"ID", "x"}, {"NAME", "y"}}));

  // A directory opens, and only reading it fails: the case in which the reader gives up.
  Result<std::unique_ptr<Reader>> d = fs.open(dir.path());
  ASSERT_TRUE(d) << d.error().text();
  char buf[16];
  // The error number must come through unchanged from the failed read.
  Result<size_t> n = (*d)->Read(buf, sizeof buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().errnum(), EISDIR);

  // Unlike the directory, a missing file fails at the open itself, which is the condition that
  // sends readOsRelease to its fallback.
  Result<std::unique_ptr<Reader>> missing = fs.open(dir.path() + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + dir.path() + "/missing: no such file or directory");
  EXPECT_FALSE(fs.readFile(dir.path() + "/missing"));
}

}  // namespace
}  // namespace kadence
