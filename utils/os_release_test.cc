// Tests of the utilities' OS release reader: its pattern, its handle and its one message.
#include "utils/os_release.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <random>
#include <regex>
#include <vector>

#include "run-kadence/os_release.h"
#include "tests/support/fake_fs.h"
#include "tests/support/scoped_override.h"
#include "utils/fd.h"

namespace kadence::utils {
namespace {

// The cases compare captured output with this text byte for byte, so the final line feed counts.
constexpr char kMessage[] =
    "no release info found in any of [/etc/os-release, /etc/system-release]\n";

// Runs f with descriptor 1 sent to a memory file; returns what reached the descriptor.
std::string captureStdout(const std::function<void()>& f) {
  // Text still in the stdio buffer must go out before the switch, or it would land in the memory
  // file and be taken for output of f.
  std::fflush(stdout);
  UniqueFd mem(::memfd_create("stdout", MFD_CLOEXEC));
  UniqueFd saved(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0));
  if (!mem.valid() || !saved.valid() || ::dup2(mem.get(), STDOUT_FILENO) < 0) {
    ADD_FAILURE() << "cannot redirect standard output";
    return "";
  }
  f();
  // Flushed while descriptor 1 is still the memory file; any later and the buffered text would go
  // to the restored output and be missing from the result.
  std::fflush(stdout);
  ::dup2(saved.get(), STDOUT_FILENO);
  std::string out;
  char buf[4096];
  // dup2 made descriptor 1 share its file offset with mem, so the writes left that offset at the
  // end. Without the rewind to 0 the first read would return nothing.
  ssize_t n;
  ::lseek(mem.get(), 0, SEEK_SET);
  while ((n = ::read(mem.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// The map the utilities read from `files`, and what they printed.
std::pair<OsReleaseMap, std::string> readWith(std::map<std::string, FakeFile> files) {
  ScopedOverride<AppFs> fs(appFS, fakeFs(std::move(files)));
  OsReleaseMap m;
  std::string out = captureStdout([&] { m = readOsRelease(); });
  return {m, out};
}

// The table fixes when the second file counts. An /etc/os-release that is a directory still blocks
// the fallback and prints nothing, while /etc/system-release as a directory, with no first file,
// brings the message. A read error keeps the whole lines before it: "ID=a" stays and the cut
// "VERS" is dropped. The fallback lowers the name and keeps only the major version, so "TarnwoodOS
// release 7.9 (Core)" gives tarnwoodos and 7. Text that does not match yields an empty map without
// a message.
TEST(UtilsOsReleaseTest, Reading) {
  const struct {
    const char* name;
    std::map<std::string, FakeFile> files;
    OsReleaseMap want;
    std::string printed;
  } cases[] = {
      {"os-release wins",
       {{"/etc/os-release", {"ID=\"TarnwoodOS\"\nVERSION_ID=8\n"}},
        {"/etc/system-release", {"Other release 7\n"}}},
       {{"ID", "TarnwoodOS"}, {"VERSION_ID", "8"}},
       ""},
      {"os-release is a directory",
       {{"/etc/os-release", kDirectory}, {"/etc/system-release", {"Other release 7\n"}}},
       {},
       ""},
      {"read error in os-release", {{"/etc/os-release", {"ID=a\nVERS", EIO}}}, {{"ID", "a"}}, ""},
      {"fallback",
       {{"/etc/system-release", {"TarnwoodOS release 7.9 (Core)\n"}}},
       {{"ID", "tarnwoodos"}, {"VERSION_ID", "7"}},
       ""},
      {"release on the next line", {{"/etc/system-release", {"TarnwoodOS\nrelease 8\n"}}}, {}, ""},
      {"no release word", {{"/etc/system-release", {"TarnwoodOS 8\n"}}}, {}, ""},
      {"empty system-release", {{"/etc/system-release", {""}}}, {}, ""},
      {"neither file", {}, {}, kMessage},
      {"system-release unreadable", {{"/etc/system-release", kDirectory}}, {}, kMessage},
  };
  for (const auto& c : cases) {
    auto [m, out] = readWith(c.files);
    EXPECT_EQ(m, c.want) << c.name;
    EXPECT_EQ(out, c.printed) << c.name;
  }
}

// Each reader reaches files only through its own handle.
TEST(UtilsOsReleaseTest, HandlesAreSeparate) {
  // Both overrides are in force together and hold the same path with different IDs, so a reader
  // using the wrong handle would return the other one's ID.
  ScopedOverride<AppFs> toolFs(kadence::appFs, fakeFs({{"/etc/os-release", {"ID=tool\n"}}}));
  ScopedOverride<AppFs> utilsFs(appFS, fakeFs({{"/etc/os-release", {"ID=utils\n"}}}));
  EXPECT_EQ(readOsRelease(), (OsReleaseMap{{"ID", "utils"}}));
  EXPECT_EQ(kadence::readOsRelease(), (OsReleaseMap{{"ID", "tool"}}));
}

// The first group ends at a blank and the rest of the line is skipped, which is why "Server" is
// lost. The last "release" on the line is tried first, but one without digits after it gives way
// to an earlier one: "release 7 release x" yields 7.
TEST(UtilsOsReleaseTest, Pattern) {
  using Groups = std::pair<std::string, std::string>;
  const struct {
    std::string content;
    std::optional<Groups> want;
  } cases[] = {
      {"TarnwoodOS release 7.9 (Core)", Groups{"TarnwoodOS", "7"}},
      {"\n\n  TarnwoodOS Server release 8.1", Groups{"TarnwoodOS", "8"}},
      {"TarnwoodOS\nrelease 8", std::nullopt},
      {"TarnwoodOS release\n\t 8", Groups{"TarnwoodOS", "8"}},  // \s* crosses line feeds
      {"TarnwoodOS release 123abc", Groups{"TarnwoodOS", "123"}},
      {"TarnwoodOS release 7 release 9", Groups{"TarnwoodOS", "9"}},  // `.*` takes the last
      {"TarnwoodOS release 7 release x", Groups{"TarnwoodOS", "7"}},
      {"TarnwoodOS release 7\nrelease 9", Groups{"TarnwoodOS", "7"}},
      {"TarnwoodOSrelease 5", Groups{"TarnwoodOS", "5"}},  // the group gives back "release"
      {"releaserelease 5", Groups{"release", "5"}},
      {"arelease1 x", Groups{"a", "1"}},
      {"areleaseb1 release 2", Groups{"areleaseb1", "2"}},
      {"release 5", std::nullopt},                             // the group needs a byte of its own
      {"TarnwoodOS\vrelease 7", Groups{"TarnwoodOS\v", "7"}},  // vertical tab is no \s
      {"TarnwoodOS release\v7", std::nullopt},
      {"TarnwoodOS release", std::nullopt},
      {"TarnwoodOS release v7", std::nullopt},
      {"TarnwoodOS Release 7", std::nullopt},
      {"", std::nullopt},
      {"\n\n", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(matchSystemRelease(c.content), c.want) << testing::PrintToString(c.content);
}

// The matcher against a backtracking engine with the same classes spelled out, on many short
// texts built from the pieces that matter.
TEST(UtilsOsReleaseTest, PatternAgreesWithBacktrackingEngine) {
  // The classes are written out because \s in std::regex also takes the vertical tab, and its dot
  // refuses a carriage return as well as a line feed.
  const std::regex oracle(R"(^[ \t\n\f\r]*([^ \t\n\f\r]+)[^\n]*release[ \t\n\f\r]*([0-9]+))");
  // "rel" and "ease" can join into the word across two pieces, or stay broken.
  const char* const pieces[] = {" ",   "\t",   "\n", "\v", "\r", "\f",      "release",
                                "rel", "ease", "x",  "7",  "12", "\xc3\xa4"};
  // The fixed seed, with plain remainders instead of a library distribution, gives the same texts
  // on every run and platform, so a failure can be repeated.
  std::mt19937 rng(20240611);
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    // Zero to eight pieces; zero tests the empty text.
    const int n = static_cast<int>(rng() % 9);
    for (int j = 0; j < n; ++j) s += pieces[rng() % std::size(pieces)];
    std::smatch m;
    std::optional<std::pair<std::string, std::string>> want;
    if (std::regex_search(s, m, oracle)) want.emplace(m[1].str(), m[2].str());
    ASSERT_EQ(matchSystemRelease(s), want) << testing::PrintToString(s);
  }
}

}  // namespace
}  // namespace kadence::utils
