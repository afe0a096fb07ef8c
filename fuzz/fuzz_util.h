// Shared pieces of the fuzz targets: the failure check and slow, plain references of the text
// rules the parsers share (lines, Unicode white space, lexical path cleaning).
#ifndef KADENCE_FUZZ_FUZZ_UTIL_H_
#define KADENCE_FUZZ_FUZZ_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 Uint128;

// A violated property ends the run: libFuzzer keeps the input as a crash artifact.
#define FUZZ_CHECK(cond)                                                                 \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "%s:%d: property violated: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// The pieces between NUL bytes; an input without NUL is one piece, the empty input none.
inline std::vector<std::string> SplitAtNul(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t nul = s.find('\0', start);
    out.emplace_back(s.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) return out;
    start = nul + 1;
  }
}

inline constexpr size_t kMaxLine = 65535;

// Lines as the tool reads them: LF ends a line, a CR right before it goes, a last line without
// LF counts. A line over kMaxLine bytes (its CR counted) stops the list and sets *tooLong.
inline std::vector<std::string_view> Lines(std::string_view s, bool* tooLong) {
  std::vector<std::string_view> out;
  *tooLong = false;
  size_t start = 0;
  while (start < s.size()) {
    size_t lf = s.find('\n', start);
    const bool last = lf == std::string_view::npos;
    if (last) lf = s.size();
    std::string_view line = s.substr(start, lf - start);
    if (line.size() > kMaxLine) {
      *tooLong = true;
      return out;
    }
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = lf + 1;
  }
  return out;
}

// Length of the Unicode white-space character encoded at s[i], or 0. Spelled out as the byte
// sequences of the valid UTF-8 encodings, so that no decoder is shared with the code under test.
inline size_t SpaceAt(std::string_view s, size_t i) {
  const auto at = [&](size_t k) -> int {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : -1;
  };
  switch (at(0)) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
      return 1;
    case 0xC2:
      return at(1) == 0x85 || at(1) == 0xA0 ? 2 : 0;  // U+0085, U+00A0
    case 0xE1:
      return at(1) == 0x9A && at(2) == 0x80 ? 3 : 0;  // U+1680
    case 0xE2:
      if (at(1) == 0x80 &&
          ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
        return 3;                                     // U+2000..U+200A, U+2028, U+2029, U+202F
      return at(1) == 0x81 && at(2) == 0x9F ? 3 : 0;  // U+205F
    case 0xE3:
      return at(1) == 0x80 && at(2) == 0x80 ? 3 : 0;  // U+3000
    default:
      return 0;
  }
}

inline std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    if (const size_t n = SpaceAt(s, i)) {
      i += n;
      continue;
    }
    const size_t start = i;
    while (i < s.size() && SpaceAt(s, i) == 0) ++i;
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

// White space removed at both ends: the fields' span.
inline std::string_view Trim(std::string_view s) {
  size_t first = 0;
  while (first < s.size() && SpaceAt(s, first) != 0) first += SpaceAt(s, first);
  size_t last = first;  // end of the last non-space character seen
  size_t i = first;
  while (i < s.size()) {
    if (const size_t n = SpaceAt(s, i)) {
      i += n;
    } else {
      last = ++i;
    }
  }
  return s.substr(first, last - first);
}

// Lexical cleaning of a slash path, element by element.
inline std::string CleanPath(std::string_view p) {
  const bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string> stack;
  std::string elem;
  for (size_t i = 0; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '/') {
      elem += p[i];
      continue;
    }
    if (elem == "..") {
      if (!stack.empty() && stack.back() != "..") {
        stack.pop_back();
      } else if (!rooted) {
        stack.push_back(elem);
      }
    } else if (!elem.empty() && elem != ".") {
      stack.push_back(elem);
    }
    elem.clear();
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < stack.size(); ++k) out += (k > 0 ? "/" : "") + stack[k];
  return out.empty() ? "." : out;
}

// Short inputs (up to kStretchMax bytes) that start with byte FF get one of their first three
// lines (the third byte picks it) padded with its own last byte to within a few bytes of the
// line limit (the second byte picks the length), so the limit is reached without huge inputs.
// Anything else is returned unchanged. The size bound and the plain padding keep these slow runs
// a small share of the work.
inline constexpr size_t kStretchMax = 64;
inline std::string Stretch(std::string_view s) {
  if (s.size() < 3 || s.size() > kStretchMax || static_cast<unsigned char>(s[0]) != 0xFF)
    return std::string(s);
  const size_t target = kMaxLine - 3 + static_cast<unsigned char>(s[1]) % 7;
  const size_t which = static_cast<unsigned char>(s[2]) % 3;
  const std::string_view body = s.substr(3);
  size_t begin = 0;  // of the chosen line, or of the last one when there are fewer
  for (size_t k = 0; k < which; ++k) {
    const size_t lf = body.find('\n', begin);
    if (lf == std::string_view::npos) break;
    begin = lf + 1;
  }
  size_t end = body.find('\n', begin);
  if (end == std::string_view::npos) end = body.size();
  const char pad = end > begin ? body[end - 1] : 'x';
  std::string out(body.substr(0, end));
  out.append(target - (end - begin), pad);
  out += body.substr(end);
  return out;
}

}  // namespace fuzz

#endif  // KADENCE_FUZZ_FUZZ_UTIL_H_
