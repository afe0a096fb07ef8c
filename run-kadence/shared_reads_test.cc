// Tests of SharedReads: each file read once, later readers handed the same bytes and endings.
#include "run-kadence/shared_reads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/fake_fs.h"

namespace kadence {
namespace {

// The filesystem under SharedReads: counts what reaches it.
struct Base {
  std::map<std::string, FakeFile> files;
  int opens = 0;
  int reads = 0;
  int readFiles = 0;

  AppFs fs() {
    return AppFs{
        [this](const std::string& path) -> Result<std::unique_ptr<Reader>> {
          ++opens;
          const auto it = files.find(path);
          if (it == files.end()) return PathError("open", path, ENOENT);
          return std::unique_ptr<Reader>(
              new ScriptedReader(it->second.data, it->second.readErrno, 5, &reads));
        },
        [this](const std::string& path) -> Result<std::string> {
          ++readFiles;
          const auto it = files.find(path);
          if (it == files.end()) return PathError("open", path, ENOENT);
          return it->second.data;
        },
        [this](const std::string& path) { return files.count(path) > 0; },
    };
  }
};

// Everything a reader yields, read `size` bytes at a time: the bytes, then "<eof>" or the
// error's text.
std::string drain(Reader& r, size_t size) {
  std::string out;
  std::vector<char> buf(size);
  for (;;) {
    Result<size_t> n = r.Read(buf.data(), size);
    if (!n) return out + "<" + n.error().text() + ">";
    if (*n == 0) return out + "<eof>";
    out.append(buf.data(), *n);
  }
}

TEST(SharedReadsTest, LaterReadersGetTheSameBytesAndEndWithoutTouchingTheFile) {
  for (const int errnum : {0, EIO}) {
    Base base;
    base.files["/f"] = {"ID=debian\nVERSION_ID=12\n", errnum};
    const AppFs fs = SharedReads(base.fs());
    const std::string want =
        std::string("ID=debian\nVERSION_ID=12\n") + (errnum ? "<input/output error>" : "<eof>");

    Result<std::unique_ptr<Reader>> first = fs.open("/f");
    ASSERT_TRUE(first);
    EXPECT_EQ(drain(**first, 16384), want);
    const int readsOfFirst = base.reads;

    // Other request sizes make no difference to what comes out.
    for (const size_t size : {size_t{16384}, size_t{3}}) {
      Result<std::unique_ptr<Reader>> again = fs.open("/f");
      ASSERT_TRUE(again);
      EXPECT_EQ(drain(**again, size), want) << "errno " << errnum << ", size " << size;
    }
    EXPECT_EQ(base.opens, 1);
    EXPECT_EQ(base.reads, readsOfFirst);
  }
}

TEST(SharedReadsTest, ALaterReaderReadsOnWhereTheEarlierOneStopped) {
  Base base;
  base.files["/f"] = {"0123456789abcdefghij", 0};
  const AppFs fs = SharedReads(base.fs());

  Result<std::unique_ptr<Reader>> first = fs.open("/f");
  ASSERT_TRUE(first);
  char buf[8];
  Result<size_t> n = (*first)->Read(buf, sizeof buf);  // the base hands out 5 at a time
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "01234");

  Result<std::unique_ptr<Reader>> second = fs.open("/f");
  ASSERT_TRUE(second);
  EXPECT_EQ(drain(**second, 8), "0123456789abcdefghij<eof>");
  // The first reader goes on from where it was, over what the second one recorded.
  EXPECT_EQ(drain(**first, 8), "56789abcdefghij<eof>");
  EXPECT_EQ(base.opens, 1);
}

TEST(SharedReadsTest, FailuresAreKeptPerPath) {
  Base base;
  base.files["/present"] = {"content", 0};
  const AppFs fs = SharedReads(base.fs());

  for (int i = 0; i < 2; ++i) {
    Result<std::unique_ptr<Reader>> missing = fs.open("/missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "open /missing: no such file or directory");
    EXPECT_EQ(missing.error().errnum(), ENOENT);

    Result<std::string> gone = fs.readFile("/gone");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text(), "open /gone: no such file or directory");

    Result<std::string> present = fs.readFile("/present");
    ASSERT_TRUE(present);
    EXPECT_EQ(*present, "content");
  }
  EXPECT_EQ(base.opens, 1);
  EXPECT_EQ(base.readFiles, 2);  // one for each path
}

}  // namespace
}  // namespace kadence
