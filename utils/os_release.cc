// The shared utilities' OS release reader; it speaks up when no release file can be read.
#include "utils/os_release.h"

#include <unistd.h>

#include <algorithm>

#include "utils/fd.h"
#include "utils/text.h"

namespace kadence::utils {

// Bound here too, so code that runs without the start-up sequence (tests) finds a usable handle.
AppFs appFS = OsFs();
OsReleaseMap OsRelease;

namespace {

constexpr char kOsReleasePath[] = "/etc/os-release";
constexpr char kSystemReleasePath[] = "/etc/system-release";

// \s of the pattern: no vertical tab.
bool isReleaseSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Tries "release\s*(\d+)" at pos; the digits on success.
std::optional<std::string_view> releaseNumberAt(std::string_view s, size_t pos) {
  if (s.substr(pos, 7) != "release") return std::nullopt;
  size_t d = pos + 7;
  while (d < s.size() && isReleaseSpace(s[d])) ++d;
  size_t end = d;
  while (end < s.size() && isDigit(s[end])) ++end;
  if (end == d) return std::nullopt;
  return s.substr(d, end - d);
}

}  // namespace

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

void InitOsRelease(const AppFs& startupFs) {
  appFS = startupFs;
  OsRelease = readOsRelease();
  appFS = OsFs();
}

OsReleaseMap readOsRelease() {
  OsReleaseMap m;
  Result<std::unique_ptr<Reader>> r = appFS.open(kOsReleasePath);
  if (r) {
    readOsReleaseLines(**r, &m);
    return m;
  }
  Result<std::string> content = appFS.readFile(kSystemReleasePath);
  if (!content) {
    static constexpr char kMessage[] =
        "no release info found in any of [/etc/os-release, /etc/system-release]\n";
    (void)WriteAllNoSigpipe(STDOUT_FILENO, kMessage, sizeof kMessage - 1);
    return m;
  }
  if (auto groups = matchSystemRelease(*content)) {
    m["ID"] = ToLower(groups->first);
    m["VERSION_ID"] = std::move(groups->second);
  }
  return m;
}

// ^\s*(\S+).*release\s*(\d+)
// A backtracking matcher tries the longest group first and, for each, the longest `.*`. \s* must
// stop where \S+ can start, so the group begins at the first non-space byte and at most runs to
// the end of that word. `.*` runs to the first line feed, and "release" must lie before it.
// Whether "release\s*\d+" matches at a position does not depend on the group, so with the whole
// word as the group the positions from the line's end back to the word's end are tried, last
// first; each shorter group then adds one new position, its own end, inside the word. Each
// position is tested once, and the space runs after different "release"s never overlap, so the
// work stays linear.
std::optional<std::pair<std::string, std::string>> matchSystemRelease(std::string_view content) {
  size_t begin = 0;
  while (begin < content.size() && isReleaseSpace(content[begin])) ++begin;
  size_t wordEnd = begin;
  while (wordEnd < content.size() && !isReleaseSpace(content[wordEnd])) ++wordEnd;
  if (wordEnd == begin) return std::nullopt;
  size_t lineEnd = content.find('\n', wordEnd);
  if (lineEnd == std::string_view::npos) lineEnd = content.size();

  auto found = [&](size_t groupEnd, std::string_view digits) {
    return std::make_pair(std::string(content.substr(begin, groupEnd - begin)),
                          std::string(digits));
  };
  for (size_t k = lineEnd; k >= wordEnd + 7; --k) {
    if (auto digits = releaseNumberAt(content, k - 7)) return found(wordEnd, *digits);
  }
  for (size_t end = wordEnd - 1; end > begin; --end) {
    if (auto digits = releaseNumberAt(content, end)) return found(end, *digits);
  }
  return std::nullopt;
}

}  // namespace kadence::utils
