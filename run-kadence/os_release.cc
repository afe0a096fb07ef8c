// The tool's OS release reader, OsName, FileExists and the filesystem handle.
#include "run-kadence/os_release.h"

#include <sys/stat.h>

#include <algorithm>

#include "run-kadence/text.h"

namespace kadence {

// Bound here too, so code that runs without the start-up sequence (tests) finds a usable handle.
AppFs appFs = OsFs();
OsReleaseMap osRelease;

namespace {

constexpr char kOsReleasePath[] = "/etc/os-release";
constexpr char kSystemReleasePath[] = "/etc/system-release";

// \s of the release patterns: no vertical tab, unlike the line rules' trimming.
bool isReleaseSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

size_t skipReleaseSpace(std::string_view s, size_t pos) {
  while (pos < s.size() && isReleaseSpace(s[pos])) ++pos;
  return pos;
}

// \S+ works on bytes: a multi-byte character is a run of non-space bytes all the same.
size_t skipReleaseWord(std::string_view s, size_t pos) {
  while (pos < s.size() && !isReleaseSpace(s[pos])) ++pos;
  return pos;
}

}  // namespace

AppFs OsFs() {
  return AppFs{
      [](const std::string& path) -> Result<std::unique_ptr<Reader>> {
        Result<UniqueFd> fd = OpenRead(path);
        if (!fd) return fd.error();
        return std::unique_ptr<Reader>(new FdReader(std::move(*fd)));
      },
      [](const std::string& path) { return ReadFile(path, kMaxReleaseFile); },
  };
}

void InitOsRelease(const AppFs& startupFs) {
  appFs = startupFs;
  osRelease = readOsRelease();
  appFs = OsFs();
}

OsReleaseMap readOsRelease() {
  OsReleaseMap m;
  Result<std::unique_ptr<Reader>> r = appFs.open(kOsReleasePath);
  if (r) {
    // Once the file has opened there is no fallback, even when nothing could be read from it.
    readOsReleaseLines(**r, &m);
    return m;
  }
  Result<std::string> content = appFs.readFile(kSystemReleasePath);
  if (!content) return m;
  if (std::optional<std::string> id = matchSystemRelease(*content)) m["ID"] = ToLower(*id);
  return m;
}

namespace {

// Hands out the first `limit` bytes of a reader; past them the reading fails.
class CappedReader : public Reader {
 public:
  CappedReader(Reader& r, size_t limit) : r_(r), left_(limit) {}
  Result<size_t> Read(char* buf, size_t size) override {
    if (left_ == 0) {
      // The end of the file right at the limit is no excess.
      char probe;
      Result<size_t> n = r_.Read(&probe, 1);
      if (!n || *n == 0) return n;
      return Error("file too long (over " + std::to_string(kMaxReleaseFile) + " bytes)");
    }
    Result<size_t> n = r_.Read(buf, std::min(size, left_));
    if (n) left_ -= *n;
    return n;
  }

 private:
  Reader& r_;
  size_t left_;
};

}  // namespace

void readOsReleaseLines(Reader& r, OsReleaseMap* m) {
  CappedReader capped(r, kMaxReleaseFile);
  LineReader lines(capped);
  std::string_view line;
  // An over-long line or a read error ends the loop; what was read before stays.
  while (lines.Next(&line)) {
    line = TrimSpace(line);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    (*m)[std::string(line.substr(0, eq))] = std::string(value);
  }
}

// ^\s*(\S+).*\srelease
// \s* can only stop where \S+ can start, so the group begins at the first non-space byte. A
// shorter group would only let the space before "release" be sought inside the word, which has
// none, so the group is the whole first word. What is left is a search for a space followed by
// "release" from the word's end up to the first line feed, which may itself be that space, since
// `.` stops before it but \s does not.
std::optional<std::string> matchSystemRelease(std::string_view content) {
  const size_t begin = skipReleaseSpace(content, 0);
  const size_t end = skipReleaseWord(content, begin);
  if (end == begin) return std::nullopt;
  size_t lineEnd = content.find('\n', end);
  if (lineEnd == std::string_view::npos) lineEnd = content.size();
  for (size_t k = end; k <= lineEnd && k < content.size(); ++k) {
    if (isReleaseSpace(content[k]) && content.substr(k + 1, 7) == "release")
      return std::string(content.substr(begin, end - begin));
  }
  return std::nullopt;
}

std::string OsName() {
  const auto it = osRelease.find("ID");
  if (it == osRelease.end()) return "";
  return ToLower(it->second);
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace kadence
