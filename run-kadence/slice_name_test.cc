// Tests of the slice names of keys: nesting, escaping and the refusals.
#include "run-kadence/slice_name.h"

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
    Result<std::string> name = SliceUnitName(parseSubsliceKey(key));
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
  Result<std::string> empty = SliceUnitName(parseSubsliceKey("a-.-b"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(),
            "key \"a.slice/.slice/b.slice\" has an element that gives no slice name");
  EXPECT_FALSE(SliceUnitName(""));
  EXPECT_FALSE(SliceUnitName("a.slice/"));
}

TEST(SliceUnitNameTest, LongestNameFitsAndOneMoreByteIsRefused) {
  const std::string prefix = "Velmora-Scan-";
  const std::string suffix = ".slice";
  const std::string fits(kUnitNameMax - prefix.size() - suffix.size(), 'k');
  Result<std::string> longest = SliceUnitName(fits + ".slice");
  ASSERT_TRUE(longest) << longest.error().text();
  EXPECT_EQ(longest->size(), kUnitNameMax);

  // The limit counts escaped bytes: one byte that takes four is enough to go over.
  Result<std::string> over = SliceUnitName(fits.substr(3) + " .slice");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text().find("slice name of key"), 0u) << over.error().text();
  EXPECT_NE(over.error().text().find("is 256 bytes long"), std::string::npos);
}

}  // namespace
}  // namespace kadence
