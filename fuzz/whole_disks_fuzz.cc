// Fuzzes the /proc/swaps reader of the whole-disk listing against a slow reference of its rules.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "run-kadence/whole_disks.h"

namespace {

// The text as a C library reads it: line by line, each line a C string.
struct CLine {
  std::string text;  // up to the first zero byte
  bool spoiled;      // a zero byte before the line's newline
};

std::vector<CLine> cLines(std::string_view s) {
  std::vector<CLine> out;
  std::string current;
  bool sawZero = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n') {
      out.push_back({current, sawZero});
      current.clear();
      sawZero = false;
    } else if (s[i] == '\0') {
      sawZero = true;
    } else if (!sawZero) {
      current += s[i];
    }
  }
  if (!s.empty() && s.back() != '\n') out.push_back({current, false});
  return out;
}

std::vector<std::string> blankFields(const std::string& s) {
  std::vector<std::string> out;
  std::string field;
  for (char c : s + " ") {
    if (c == ' ' || c == '\t') {
      if (!field.empty()) out.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  return out;
}

bool isOctal(char c) { return c >= '0' && c <= '7'; }

std::vector<std::string> reference(std::string_view text) {
  std::vector<std::string> out;
  for (CLine line : cLines(text)) {
    if (line.spoiled) continue;
    if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
    const std::vector<std::string> f = blankFields(line.text);
    if (f.size() < 5 || f[0][0] == '#') continue;
    if (f[0] == "Filename" && line.text.find("Filename\t") != std::string::npos &&
        line.text.find_first_not_of(" \t") == line.text.find("Filename\t"))
      continue;
    std::string path;
    size_t i = 0;
    while (i < f[0].size()) {
      const std::string rest = f[0].substr(i);
      if (rest.size() >= 4 && rest[0] == '\\' && isOctal(rest[1]) && isOctal(rest[2]) &&
          isOctal(rest[3])) {
        const int v = ((rest[1] - '0') << 6) | ((rest[2] - '0') << 3) | (rest[3] - '0');
        path += static_cast<char>(v & 0xFF);
        i += 4;
      } else {
        path += rest[0];
        i += 1;
      }
    }
    const std::string deleted = " (deleted)";
    if (path.size() >= deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
      path.erase(path.size() - deleted.size());
    out.push_back(path);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  const std::vector<std::string> got = kadence::parseSwapAreas(text);
  FUZZ_CHECK(got == reference(text));
  // Every area is a line's first field, never longer than it.
  size_t lines = 0;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  FUZZ_CHECK(got.size() <= lines + 1);
  for (const std::string& path : got) FUZZ_CHECK(path.size() < text.size());
  return 0;
}
