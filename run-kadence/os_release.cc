// The tool's OS release reader and OsName.
#include "run-kadence/os_release.h"

#include "utils/text.h"

namespace kadence {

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

}  // namespace kadence
