// Fuzzes the release-file readers: the os-release line rules and the reading's size limit, both
// system-release patterns (against std::regex with the patterns' classes spelled out), and both
// readers' fallbacks.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "run-kadence/os_release.h"
#include "tests/support/fake_fs.h"
#include "utils/os_release.h"

namespace {

// The backtracking reference is quadratic and recursive; longer inputs get the properties only.
constexpr size_t kRegexLimit = 512;

// \s is space, tab, LF, FF and CR, \S the rest, `.` anything but LF: written as classes, since
// ECMAScript's own \s and `.` differ from the patterns' (vertical tab, CR, Unicode).
const std::regex& toolPattern() {
  static const std::regex kRe("^[ \t\n\f\r]*([^ \t\n\f\r]+)[^\n]*[ \t\n\f\r]release");
  return kRe;
}
const std::regex& utilsPattern() {
  static const std::regex kRe("^[ \t\n\f\r]*([^ \t\n\f\r]+)[^\n]*release[ \t\n\f\r]*([0-9]+)");
  return kRe;
}

bool isPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

kadence::OsReleaseMap referenceLines(std::string_view text) {
  kadence::OsReleaseMap m;
  bool tooLong = false;
  for (std::string_view line : fuzz::Lines(text, &tooLong)) {
    line = fuzz::Trim(line);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    m[std::string(line.substr(0, eq))] = std::string(value);
  }
  return m;
}

void checkLines(std::string_view text) {
  kadence::StringReader r{std::string(text)};
  kadence::OsReleaseMap m;
  kadence::readOsReleaseLines(r, &m);
  for (const auto& [key, value] : m) {
    FUZZ_CHECK(key.find('\n') == std::string::npos);
    FUZZ_CHECK(value.find('\n') == std::string::npos);
    FUZZ_CHECK(key.find('=') == std::string::npos);
    FUZZ_CHECK(value.empty() || (value.front() != '"' && value.back() != '"'));
  }
  FUZZ_CHECK(m == referenceLines(text));
}

// Short inputs that start with FD stand for a file that crosses kMaxReleaseFile: comment lines
// up to a point before it (the second byte says how far), then the rest of the input repeated
// for 256 bytes. The reading's size limit without huge inputs; the long comment lines keep the
// work small. The reference keeps only the lines ended within the first kMaxReleaseFile bytes.
void checkSizeLimit(std::string_view text) {
  if (text.size() < 3 || text.size() > fuzz::kStretchMax ||
      static_cast<unsigned char>(text[0]) != 0xFD)
    return;
  const size_t before = kadence::kMaxReleaseFile - static_cast<unsigned char>(text[1]);
  const std::string_view body = text.substr(2);
  std::string file;
  file.reserve(before + 256);
  while (file.size() < before) {
    const size_t line = std::min<size_t>(1024, before - file.size());
    file.append(line - 1, '#');
    file += '\n';
  }
  while (file.size() < before + 256) file += body;
  kadence::StringReader r{file};
  kadence::OsReleaseMap m;
  kadence::readOsReleaseLines(r, &m);
  std::string_view read = file;
  if (read.size() > kadence::kMaxReleaseFile) {
    read = read.substr(0, kadence::kMaxReleaseFile);
    const size_t lf = read.rfind('\n');
    read = lf == std::string_view::npos ? std::string_view() : read.substr(0, lf + 1);
  }
  FUZZ_CHECK(m == referenceLines(read));
}

void checkPatterns(std::string_view text) {
  const std::optional<std::string> id = kadence::matchSystemRelease(text);
  if (id) {
    FUZZ_CHECK(!id->empty());
    for (char c : *id) FUZZ_CHECK(!isPatternSpace(c));
  }
  const auto groups = kadence::utils::matchSystemRelease(text);
  if (groups) {
    FUZZ_CHECK(!groups->first.empty());
    for (char c : groups->first) FUZZ_CHECK(!isPatternSpace(c));
    FUZZ_CHECK(!groups->second.empty());
    for (char c : groups->second) FUZZ_CHECK(c >= '0' && c <= '9');
  }
  if (text.size() > kRegexLimit) return;

  std::match_results<std::string_view::const_iterator> mt;
  const bool toolMatch = std::regex_search(text.begin(), text.end(), mt, toolPattern());
  FUZZ_CHECK(toolMatch == id.has_value());
  if (toolMatch) FUZZ_CHECK(mt[1].str() == *id);

  const bool utilsMatch = std::regex_search(text.begin(), text.end(), mt, utilsPattern());
  FUZZ_CHECK(utilsMatch == groups.has_value());
  if (utilsMatch) {
    FUZZ_CHECK(mt[1].str() == groups->first);
    FUZZ_CHECK(mt[2].str() == groups->second);
  }
}

// Both readers through an in-memory filesystem: the text as os-release, or, when that is
// missing, as system-release.
void checkReaders(std::string_view text) {
  const std::string content(text);
  const kadence::AppFs asOsRelease = kadence::fakeFs({{"/etc/os-release", {content}}});
  const kadence::AppFs asSystemRelease = kadence::fakeFs({{"/etc/system-release", {content}}});

  const kadence::OsReleaseMap lines = referenceLines(text);
  kadence::appFs = asOsRelease;
  kadence::utils::appFS = asOsRelease;
  FUZZ_CHECK(kadence::readOsRelease() == lines);
  FUZZ_CHECK(kadence::utils::readOsRelease() == lines);

  kadence::appFs = asSystemRelease;
  kadence::utils::appFS = asSystemRelease;
  kadence::OsReleaseMap want;
  if (auto id = kadence::matchSystemRelease(text)) want["ID"] = lower(*id);
  FUZZ_CHECK(kadence::readOsRelease() == want);
  want.clear();
  if (auto groups = kadence::utils::matchSystemRelease(text)) {
    want["ID"] = lower(groups->first);
    want["VERSION_ID"] = groups->second;
  }
  FUZZ_CHECK(kadence::utils::readOsRelease() == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  checkLines(fuzz::Stretch(text));
  checkSizeLimit(text);
  checkPatterns(text);
  checkReaders(text);
  return 0;
}
