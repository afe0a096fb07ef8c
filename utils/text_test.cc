/*
 * Checks splitting and trimming at Unicode blanks, with malformed UTF-8 among the input, and the
 * cutting of a string into lines. The text helpers are called directly, while the line cases go
 * through a helper that drains a reader and reports its final error beside the lines.
 */
#include "utils/text.h"

#include <gtest/gtest.h>

#include "utils/error.h"
#include "utils/lines.h"

namespace kadence {
namespace {

TEST(TextTest, SplitFieldsOnUnicodeSpace) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(SplitFields("  a \t b\n"), (V{"a", "b"}));
  EXPECT_EQ(SplitFields("a\u00a0b\u3000c\u2002d"), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(SplitFields("\xe2\x94\x9c\xe2\x94\x80sda1 8:1"),
            (V{"\xe2\x94\x9c\xe2\x94\x80sda1", "8:1"}));
  EXPECT_EQ(SplitFields("a\xc2 b"), (V{"a\xc2", "b"}));  // invalid UTF-8 is no space
  // Overlong forms of a blank, of NEL and of NBSP are invalid UTF-8 too.
  EXPECT_EQ(SplitFields("sdx\xc0\xa0nvme0n1 259:0"), (V{"sdx\xc0\xa0nvme0n1", "259:0"}));
  // The literal is split because a hex escape takes every hex digit that follows: "\xa0b" would
  // swallow the b.
  const char* overlong =
      "a\xe0\x80\xa0"
      "b\xe0\x82\x85"
      "c\xe0\x82\xa0"
      "d";
  EXPECT_EQ(SplitFields(overlong), (V{overlong}));
  EXPECT_TRUE(SplitFields(" \v\f ").empty());
}

TEST(TextTest, TrimSpace) {
  EXPECT_EQ(TrimSpace(" \t\v\f\r ID=x \u00a0\u2028"), "ID=x");
  EXPECT_EQ(TrimSpace("\x85"), "\x85");  // a lone continuation byte is not U+0085
  EXPECT_EQ(TrimSpace("\xc0\xa0ID=x\xc1\x89"), "\xc0\xa0ID=x\xc1\x89");  // overlong forms
}

// The error is fetched after the loop, since a false Next alone does not tell the end from a
// failure.
std::vector<std::string> readLines(const std::string& data, Status* err) {
  StringReader r(data);
  LineReader lines(r);
  std::vector<std::string> out;
  std::string_view line;
  while (lines.Next(&line)) out.emplace_back(line);
  *err = lines.err();
  return out;
}

TEST(LineReaderTest, LineEndsAndLimit) {
  using V = std::vector<std::string>;
  Status err;
  EXPECT_EQ(readLines("a\r\nb\n\nc", &err), (V{"a", "b", "", "c"}));
  EXPECT_FALSE(err);
  EXPECT_EQ(readLines("x\r\r\n", &err), (V{"x\r"}));
  // A line of exactly kMaxLine bytes passes; one byte more ends reading with an error, and only
  // earlier lines are kept.
  const std::string max(LineReader::kMaxLine, 'm');
  EXPECT_EQ(readLines("a\n" + max + "\nb", &err), (V{"a", max, "b"}));
  EXPECT_FALSE(err);
  EXPECT_EQ(readLines("a\n" + max + "m\nb\n", &err), (V{"a"}));
  EXPECT_TRUE(err);
  EXPECT_EQ(readLines("a\n" + max + "m", &err), (V{"a"}));
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace kadence
