// Unicode white space over UTF-8 bytes, without a locale.
#include "utils/text.h"

#include <cstdint>

namespace kadence {
namespace {

bool isSpaceRune(uint32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Length in bytes of the white-space character at the front of s, or 0 when it is none.
// Invalid UTF-8 is never white space, overlong forms included ("\xC0\xA0" is no blank).
size_t spaceAt(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return isSpaceRune(b0) ? 1 : 0;
  if ((b0 & 0xE0) == 0xC0 && s.size() >= 2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    if ((b1 & 0xC0) != 0x80) return 0;
    const uint32_t r = ((b0 & 0x1Fu) << 6) | (b1 & 0x3Fu);
    return r >= 0x80 && isSpaceRune(r) ? 2 : 0;
  }
  if ((b0 & 0xF0) == 0xE0 && s.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    const auto b2 = static_cast<unsigned char>(s[2]);
    if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return 0;
    const uint32_t r = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
    return r >= 0x800 && isSpaceRune(r) ? 3 : 0;
  }
  return 0;
}

// Length of the white-space character that ends s, or 0.
size_t spaceBefore(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (spaceAt(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::vector<std::string_view> SplitFields(std::string_view s) {
  std::vector<std::string_view> fields;
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < s.size()) {
    const size_t n = spaceAt(s.substr(i));
    if (n == 0) {
      if (start == std::string_view::npos) start = i;
      ++i;
      continue;
    }
    if (start != std::string_view::npos) {
      fields.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    }
    i += n;
  }
  if (start != std::string_view::npos) fields.push_back(s.substr(start));
  return fields;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const size_t n = spaceAt(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    const size_t n = spaceBefore(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace kadence
