// Tests of the lexical path algebra.
#include "run-kadence/path.h"

#include <gtest/gtest.h>

namespace kadence {
namespace {

// Both results are computed from the raw input, so parent need not be the parent of clean:
// "a/./b/." loses only its final "." and gives "a/b".
struct PathCase {
  const char* in;
  const char* clean;
  const char* parent;
};
constexpr PathCase kPathCases[] = {
    {"", ".", "."},
    {".", ".", "."},
    {"/", "/", "/"},
    {"//a//b//", "/a/b", "/a/b"},
    {"a/./b/.", "a/b", "a/b"},
    {"a/b/../c", "a/c", "a"},
    {"/..", "/", "/"},
    {"/../a/../../b", "/b", "/"},
    {"..", "..", "."},
    {"../../a/..", "../..", "../../a"},
    {"a/../..", "..", "."},
    {"a/../../b/../c", "../c", ".."},
    {"...", "...", "."},
    {"/Velmora.slice/Scan.slice/../x", "/Velmora.slice/x", "/Velmora.slice"},
};

// "..." is an ordinary name, and ".." is lexical: the element before it goes without asking
// whether it is a link.
TEST(PathTest, CleanAndParent) {
  for (const PathCase& c : kPathCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.clean);
    EXPECT_EQ(ParentPath(c.in), c.parent);
  }
}

// A leading "/" in the second part does not restart the path, whereas an empty first part makes
// the result rooted.
TEST(PathTest, Join) {
  struct Case {
    const char *a, *b, *want;
  };
  constexpr Case kCases[] = {
      {"/sys/fs/cgroup/cpu", "/Velmora.slice/a.slice", "/sys/fs/cgroup/cpu/Velmora.slice/a.slice"},
      {"/sys/fs/cgroup/", "cpu", "/sys/fs/cgroup/cpu"},
      {".", "ls", "ls"},
      {"bin/", "../ls", "ls"},
      {"/", "..", "/"},
      {"", "x", "/x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " + " + c.b);
    EXPECT_EQ(JoinPath(c.a, c.b), c.want);
  }
}

}  // namespace
}  // namespace kadence
