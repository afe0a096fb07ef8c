// Tests of keys: their group paths and slice names, nesting, escaping and the refusals.
#include "run-kadence/key.h"

#include <gtest/gtest.h>

#include "run-kadence/config.h"

namespace kadence {
namespace {

TEST(SliceUnitNameTest, NamesFollowTheKeyExpansion) {
  // Raw keys go through the real expansion first, as every run's key does.
  const std::pair<const char*, const char*> cases[] = {
      {"on-demand", "Velmora-Scan-on-demand.slice"},
      {"scan", "Velmora-Scan-scan.slice"},
      {"-on--demand-", "Velmora-Scan-on-demand.slice"},
      // "/" cannot be part of a unit name; inside an element it is escaped, not a level.
      {"a/b-c", "Velmora-Scan-a\\x2fb-c.slice"},
      {"x.slice", "Velmora-Scan-x.slice.slice"},
      {"A_b:9.z", "Velmora-Scan-A_b:9.z.slice"},
      {"caf\xC3\xA9 x", "Velmora-Scan-caf\\xc3\\xa9\\x20x.slice"},
      {"back\\slash", "Velmora-Scan-back\\x5cslash.slice"},
      // A directory named like a slice inside an element is a level of the group on the
      // file-system methods too ("x.slice/y-z" is the group of "x-y-z" there).
      {"x.slice/y-z", "Velmora-Scan-x-y-z.slice"},
  };
  for (const auto& [key, want] : cases) {
    SCOPED_TRACE(key);
    Result<std::string> name = Key(parseSubsliceKey(key)).SliceUnit();
    ASSERT_TRUE(name) << name.error().text();
    EXPECT_EQ(*name, want);
  }
}

TEST(SliceUnitNameTest, EscapesLikeUnitNames) {
  const std::pair<const char*, const char*> cases[] = {
      {".hidden", "\\x2ehidden"}, {"a.b", "a.b"}, {"a-b", "a\\x2db"},
      {"\x01\xff", "\\x01\\xff"}, {"", ""},
  };
  for (const auto& [element, want] : cases) {
    SCOPED_TRACE(element);
    EXPECT_EQ(EscapeUnitNameElement(element), want);
  }
}

TEST(SliceUnitNameTest, RefusesWhatNoSliceCanBe) {
  // An element of only "." and "/" expands to ".slice": no unit name has an empty level.
  Result<std::string> empty = Key(parseSubsliceKey("a-.-b")).SliceUnit();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(),
            "key \"a.slice/.slice/b.slice\" has an element that gives no slice name");
  EXPECT_FALSE(Key("").SliceUnit());
  EXPECT_FALSE(Key("a.slice/").SliceUnit());
  EXPECT_FALSE(Key("a.slice/.slice/b.slice").SlicePath());
}

TEST(SliceUnitNameTest, LongestNameFitsAndOneMoreByteIsRefused) {
  const std::string prefix = "Velmora-Scan-";
  const std::string suffix = ".slice";
  const std::string fits(kUnitNameMax - prefix.size() - suffix.size(), 'k');
  Result<std::string> longest = Key(fits + ".slice").SliceUnit();
  ASSERT_TRUE(longest) << longest.error().text();
  EXPECT_EQ(longest->size(), kUnitNameMax);

  // The limit counts escaped bytes: one byte that takes four is enough to go over.
  Result<std::string> over = Key(fits.substr(3) + " .slice").SliceUnit();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text().find("slice name of key"), 0u) << over.error().text();
  EXPECT_NE(over.error().text().find("is 256 bytes long"), std::string::npos);
}

TEST(KeyTest, EveryLayoutNamesTheSameGroup) {
  // The slice a run asks systemd for is the last level of the path status and clean look in.
  const std::pair<const char*, const char*> cases[] = {
      {"on-demand",
       "/Velmora.slice/Velmora-Scan.slice/Velmora-Scan-on.slice/"
       "Velmora-Scan-on-demand.slice"},
      {"sp ace-\xC3\xBC",
       "/Velmora.slice/Velmora-Scan.slice/Velmora-Scan-sp\\x20ace.slice/"
       "Velmora-Scan-sp\\x20ace-\\xc3\\xbc.slice"},
      {"a/b-c",
       "/Velmora.slice/Velmora-Scan.slice/Velmora-Scan-a\\x2fb.slice/"
       "Velmora-Scan-a\\x2fb-c.slice"},
  };
  for (const auto& [raw, slicePath] : cases) {
    SCOPED_TRACE(raw);
    const Key key(parseSubsliceKey(raw));
    EXPECT_EQ(key.GroupPath(), "/Velmora.slice/Scan.slice/" + key.expanded());
    Result<std::string> path = key.SlicePath();
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(*path, slicePath);
    EXPECT_EQ(path->substr(path->rfind('/') + 1), *key.SliceUnit());
  }
  EXPECT_EQ(Key().GroupPath(), kBaseSlice);
  EXPECT_EQ(Key().SlicePath().value(), "/Velmora.slice/Velmora-Scan.slice");
}

}  // namespace
}  // namespace kadence
