// Tests of the double-quoted literal form used in error texts.
#include "run-kadence/quote.h"

#include <gtest/gtest.h>

namespace kadence {
namespace {

TEST(QuoteTest, Table) {
  struct Case {
    std::string_view in;
    const char* want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text 42", R"("plain text 42")"},
      {R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x01\x1b", 3), R"("\x00\x01\x1b")"},
      {"\x7f", R"("\x7f")"},
      {"\u0085\u00a0\u00ad", R"("\u0085\u00a0\u00ad")"},  // C1, no-break space, soft hyphen
      {"caf\u00e9 \u251c\u2500 \u4e2d \U0001F600", "\"caf\u00e9 \u251c\u2500 \u4e2d \U0001F600\""},
      {"\ufffd", "\"\ufffd\""},  // a real replacement character is printable
      {"\ufeffx\u2028\u200b", R"("\ufeffx\u2028\u200b")"},
      {"\U000E0001\U0010FFFF", R"("\U000e0001\U0010ffff")"},
      // Invalid UTF-8, one escape per byte: a stray continuation, a truncated sequence, an
      // overlong form, an encoded surrogate, a lead byte beyond U+10FFFF.
      {"a\x80z", R"("a\x80z")"},
      {"\xe2\x94", R"("\xe2\x94")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf5\x80\x80\x80", R"("\xf5\x80\x80\x80")"},
      {"\xe2\x94\x9c\xff", "\"\u251c\\xff\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

}  // namespace
}  // namespace kadence
