// Tests of errors as values: wrapping and joining keep every cause where Is() and errnum() look,
// Status reads as the optional it was, and the system's texts for errno values.
#include "utils/error.h"

#include <gtest/gtest.h>
#include <string.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <type_traits>

namespace kadence {
namespace {

std::vector<std::string> texts(std::span<const Error> errors) {
  std::vector<std::string> out;
  for (const Error& e : errors) out.push_back(e.text());
  return out;
}

TEST(ErrorTest, WrapKeepsKindAndErrno) {
  Error e = Error::Wrap("outer", Error::Wrap("inner", SystemError(ENOENT)));
  EXPECT_EQ(e.text(), "outer: inner: no such file or directory");
  EXPECT_TRUE(e.Is(ErrorKind::kSystem));
  EXPECT_FALSE(e.Is(ErrorKind::kCli));
  EXPECT_EQ(e.errnum(), ENOENT);
  ASSERT_EQ(e.causes().size(), 1u);
  EXPECT_EQ(e.cause(), &e.causes()[0]);
  EXPECT_EQ(e.cause()->text(), "inner: no such file or directory");
  EXPECT_EQ(e.cause()->cause()->cause(), nullptr);
  EXPECT_TRUE(e.cause()->cause()->causes().empty());
}

TEST(ErrorTest, JoinNothingOrOne) {
  EXPECT_FALSE(JoinErrors({}).has_value());
  // A single failure comes back as it was, not wrapped in a copy of itself.
  Status one = JoinErrors({PathError("open", "/x", EACCES)});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->text(), "open /x: permission denied");
  EXPECT_EQ(one->errnum(), EACCES);
  EXPECT_TRUE(one->causes().empty());
}

// Every cause of a joined error counts, whichever place it holds and however deep it lies.
TEST(ErrorTest, JoinKeepsEveryCause) {
  struct Case {
    const char* name;
    std::vector<Error> errors;
    bool cli, system;
    int errnum;
  };
  const Case cases[] = {
      {"kinds and errno only in the last",
       {Error("a"), Error("b"), Error::Wrap("c", PathError("write", "/f", EBUSY))},
       false,
       true,
       EBUSY},
      {"cli only in the middle",
       {Error("a"), Error("b", ErrorKind::kCli), Error("c")},
       true,
       false,
       0},
      {"the first errno wins, even from deep inside the first",
       {Error::Wrap("a", Error::Wrap("x", SystemError(EACCES))), SystemError(ENOENT), Error("c")},
       false,
       true,
       EACCES},
      {"an errno of a later cause before none",
       {Error("a"), SystemError(EIO), Error("c")},
       false,
       true,
       EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> want = texts(c.errors);
    Status joined = JoinErrors(c.errors);
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->text(), want[0] + "; " + want[1] + "; " + want[2]);
    EXPECT_EQ(texts(joined->causes()), want);
    EXPECT_EQ(joined->cause()->text(), want[0]);
    EXPECT_EQ(joined->Is(ErrorKind::kCli), c.cli);
    EXPECT_EQ(joined->Is(ErrorKind::kSystem), c.system);
    EXPECT_EQ(joined->errnum(), c.errnum);
    // Wrapping a joined error hides none of its causes.
    Error wrapped = Error::Wrap("could not update limits for cgroup", *joined);
    EXPECT_EQ(wrapped.text(), "could not update limits for cgroup: " + joined->text());
    EXPECT_EQ(wrapped.Is(ErrorKind::kCli), c.cli);
    EXPECT_EQ(wrapped.Is(ErrorKind::kSystem), c.system);
    EXPECT_EQ(wrapped.errnum(), c.errnum);
  }
}

// Copies share the wrapped errors, so a copy keeps them after the original is gone.
TEST(ErrorTest, CopiesKeepTheirCauses) {
  Status copy;
  {
    Status joined = JoinErrors({Error("a"), SystemError(ENOSPC)});
    copy = joined;
  }
  ASSERT_TRUE(copy);
  EXPECT_EQ(texts(copy->causes()), (std::vector<std::string>{"a", "no space left on device"}));
  EXPECT_EQ(copy->errnum(), ENOSPC);
}

Status failIf(bool fail) {
  if (fail) return Error("failed", ErrorKind::kCli);
  return std::nullopt;
}

// Status is its own type now, so that dropping one is a warning; it keeps the optional's ways.
TEST(ErrorTest, StatusReadsAsAnOptional) {
  static_assert(std::is_base_of_v<std::optional<Error>, Status>);
  EXPECT_FALSE(failIf(false).has_value());
  if (Status err = failIf(true)) {
    EXPECT_EQ(err->text(), "failed");
    EXPECT_TRUE((*err).Is(ErrorKind::kCli));
  } else {
    ADD_FAILURE() << "no error";
  }
  Status s = Error("x");
  EXPECT_EQ(s.value().text(), "x");
  s = std::nullopt;
  EXPECT_FALSE(s);
  s = SystemError(EIO);
  EXPECT_EQ(s->errnum(), EIO);
  s.reset();
  EXPECT_EQ(s, std::nullopt);
}

TEST(ErrorTest, SystemTexts) {
  // Only the first letter of the C library's description may change, and only its case.
  for (int num = 0; num < 256; ++num) {
    const char* desc = ::strerrordesc_np(num);
    if (desc == nullptr) continue;
    SCOPED_TRACE(desc);
    const std::string text = ErrnoText(num);
    ASSERT_EQ(text.size(), std::strlen(desc));
    EXPECT_EQ(text.substr(1), desc + 1);
    EXPECT_EQ(std::tolower(text[0]), std::tolower(desc[0]));
  }
  // A capital starting a word is lowered, one starting an abbreviation kept; a number without
  // a description is named.
  const std::pair<int, const char*> cases[] = {
      {ENOENT, "no such file or directory"},
      {EIO, "input/output error"},
      {EDOTDOT, "RFS specific error"},
      {4000, "errno 4000"},
      {-1, "errno -1"},
  };
  for (const auto& [num, text] : cases) EXPECT_EQ(ErrnoText(num), text) << num;
}

}  // namespace
}  // namespace kadence
