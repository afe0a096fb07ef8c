// Fuzzes NewConfig with an argument vector cut from the input at NUL bytes, and the key
// expansion and the number forms against slow references.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "run-kadence/cgroup/v1.h"
#include "run-kadence/config.h"

namespace {

// The key expansion, written from its rules: strip "-" at both ends, split at "-", keep the
// non-empty parts, strip "/" and "." at their ends, add ".slice", join with "/".
std::string referenceKey(std::string_view key) {
  while (!key.empty() && key.front() == '-') key.remove_prefix(1);
  while (!key.empty() && key.back() == '-') key.remove_suffix(1);
  std::vector<std::string_view> parts;
  std::string_view rest = key;
  while (!rest.empty()) {
    const size_t dash = rest.find('-');
    parts.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  std::string out;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    const auto strip = [](char c) { return c == '/' || c == '.'; };
    while (!p.empty() && strip(p.front())) p.remove_prefix(1);
    while (!p.empty() && strip(p.back())) p.remove_suffix(1);
    if (!out.empty()) out += '/';
    out.append(p).append(".slice");
  }
  return out;
}

enum class NumberError { kNone, kSyntax, kRange };

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// An unsigned 64-bit number with base prefixes and digit-separating underscores. Read left to
// right in 128 bits; the first bad character or the first overflow decides the error, and the
// underscore placement is checked only for a number read through.
NumberError referenceNumber(std::string_view s, uint64_t* value) {
  if (s.empty()) return NumberError::kSyntax;
  int base = 10;
  size_t prefix = 0;
  if (s[0] == '0') {
    const char b = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : 0;
    base = b == 'b' ? 2 : b == 'x' ? 16 : 8;
    prefix = b == 'b' || b == 'o' || b == 'x' ? 2 : 1;
  }
  fuzz::Uint128 v = 0;
  for (size_t i = prefix; i < s.size(); ++i) {
    if (s[i] == '_') continue;
    const int d = digitValue(s[i]);
    if (d >= base) return NumberError::kSyntax;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (v > UINT64_MAX) return NumberError::kRange;
  }
  const auto isDigit = [&](size_t i) { return digitValue(s[i]) < (base == 16 ? 16 : 10); };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '_') continue;
    const bool before = (i == 2 && prefix == 2) || (i > 0 && isDigit(i - 1));
    const bool after = i + 1 < s.size() && isDigit(i + 1);
    if (!before || !after) return NumberError::kSyntax;
  }
  *value = static_cast<uint64_t>(v);
  return NumberError::kNone;
}

bool hasParentElement(std::string_view path) {
  for (size_t start = 0;;) {
    const size_t slash = path.find('/', start);
    if (path.substr(start, slash == std::string_view::npos ? slash : slash - start) == "..")
      return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

bool sameConfig(const kadence::Config& a, const kadence::Config& b) {
  return a.Action == b.Action && a.Key == b.Key && a.IntensityIO == b.IntensityIO &&
         a.IntensityCPU == b.IntensityCPU && a.TailArgs == b.TailArgs;
}

void checkWholeLine(const std::vector<std::string>& argv) {
  std::string out1, out2;
  const kadence::Result<kadence::Config> c1 = kadence::NewConfig(argv, &out1);
  const kadence::Result<kadence::Config> c2 = kadence::NewConfig(argv, &out2);
  // Deterministic: a second call agrees in every respect.
  FUZZ_CHECK(c1.has_value() == c2.has_value());
  FUZZ_CHECK(out1 == out2);
  if (!c1) {
    FUZZ_CHECK(c1.error().text() == c2.error().text());
    FUZZ_CHECK(!c1.error().text().empty());
    return;
  }
  FUZZ_CHECK(sameConfig(*c1, *c2));
  FUZZ_CHECK(argv.size() >= 2 && c1->Action == argv[1]);
  if (c1->Action != "run") {
    FUZZ_CHECK(c1->TailArgs.empty());
    return;
  }
  FUZZ_CHECK(c1->IntensityCPU.value() >= 1 && c1->IntensityCPU.value() <= 7);
  FUZZ_CHECK(c1->IntensityIO.value() >= 1 && c1->IntensityIO.value() <= 7);
  FUZZ_CHECK(!c1->TailArgs.empty());
  FUZZ_CHECK(!c1->Key.empty());
  FUZZ_CHECK(!hasParentElement(c1->Key));
  // The group the key names stays at or below the base slice once cleaned.
  const std::string base = kadence::kBaseSlice;
  const std::string group = fuzz::CleanPath(base + "/" + c1->Key);
  FUZZ_CHECK(group == base || group.compare(0, base.size() + 1, base + "/") == 0);
  // The command is the tail of the vector, untouched.
  FUZZ_CHECK(c1->TailArgs.size() <= argv.size() - 2);
  FUZZ_CHECK(std::equal(c1->TailArgs.begin(), c1->TailArgs.end(),
                        argv.end() - static_cast<std::ptrdiff_t>(c1->TailArgs.size())));
}

// One piece as the CPU level of an otherwise valid run.
void checkNumber(const std::string& piece) {
  const std::vector<std::string> argv = {"kadence",          "run",     "--intensity-cpu=" + piece,
                                         "--intensity-io=1", "--key=k", "cmd"};
  std::string out;
  const kadence::Result<kadence::Config> c = kadence::NewConfig(argv, &out);
  uint64_t v = 0;
  switch (referenceNumber(piece, &v)) {
    case NumberError::kSyntax:
      FUZZ_CHECK(!c && c.error().text().starts_with("invalid value \"") &&
                 c.error().text().ends_with("\" for flag -intensity-cpu: parse error"));
      return;
    case NumberError::kRange:
      FUZZ_CHECK(!c && c.error().text().starts_with("invalid value \"") &&
                 c.error().text().ends_with("\" for flag -intensity-cpu: value out of range"));
      return;
    case NumberError::kNone:
      if (v >= 1 && v <= 7) {
        FUZZ_CHECK(c && c->IntensityCPU.value() == v);
      } else {
        FUZZ_CHECK(!c && c.error().text() == "cpu intensity should be in range 1-7");
      }
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> argv = fuzz::SplitAtNul(fuzz::AsText(data, size));
  checkWholeLine(argv);
  for (size_t i = 0; i < argv.size() && i < 8; ++i) {
    FUZZ_CHECK(kadence::parseSubsliceKey(argv[i]) == referenceKey(argv[i]));
    if (i < 4) checkNumber(argv[i]);
  }
  return 0;
}
