// Double-quoted, escaped literals of arbitrary bytes for error texts.
#include "run-kadence/quote.h"

namespace kadence {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Code points written as escapes although they are valid UTF-8. Kept printable are letters,
// marks, numbers, punctuation, symbols and the ASCII space. The table is an approximation of
// that rule: it lists the controls, every space other than U+0020, the format characters, the
// surrogates, the private-use areas, the noncharacters and the large unassigned stretches of the
// upper planes. Scattered unassigned code points inside the assigned blocks count as printable.
struct Range {
  char32_t lo, hi;
};
constexpr Range kNotPrintable[] = {
    {0x0000, 0x001F},    {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
    {0x2028, 0x202F},    {0x205F, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},    {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD},  {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A},  {0x1FFFE, 0x1FFFF}, {0x2FFFE, 0x2FFFF}, {0x323B0, 0xE00FF},
    {0xE01F0, 0x10FFFF},
};

bool isPrint(char32_t r) {
  for (const Range& range : kNotPrintable) {
    if (r < range.lo) return true;
    if (r <= range.hi) return false;
  }
  return true;
}

// Decodes one rune at the start of s (not empty). Returns its length, or 0 when the bytes are
// no valid UTF-8 (overlong forms, surrogates, beyond U+10FFFF, truncated sequences).
size_t decodeRune(std::string_view s, char32_t* r) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) {
    *r = c0;
    return 1;
  }
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range allowed for the second byte
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  char32_t v = c0 & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    if (i > 1 && (b(i) < 0x80 || b(i) > 0xBF)) return 0;
    v = (v << 6) | (b(i) & 0x3F);
  }
  *r = v;
  return n;
}

void appendHex(std::string* out, char32_t v, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) *out += kHex[(v >> shift) & 0xF];
}

void appendEscaped(std::string* out, char32_t r) {
  // BEL, BS, HT, LF, VT, FF and CR, in code order, have the C escapes.
  if (r >= '\a' && r <= '\r') {
    *out += '\\';
    *out += "abtnvfr"[r - '\a'];
    return;
  }
  if (r < ' ' || r == 0x7F) {
    *out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    *out += "\\u";
    appendHex(out, r, 4);
  } else {
    *out += "\\U";
    appendHex(out, r, 8);
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    char32_t r = 0;
    const size_t n = decodeRune(s, &r);
    if (n == 0) {
      out += "\\x";
      appendHex(&out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrint(r)) {
      out.append(s.substr(0, n));
    } else {
      appendEscaped(&out, r);
    }
    s.remove_prefix(n);
  }
  out += '"';
  return out;
}

}  // namespace kadence
