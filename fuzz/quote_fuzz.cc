// Fuzzes Quote: the literal is printable, valid UTF-8 in double quotes, and decodes back to the
// input through an unquoting decoder written here.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "run-kadence/quote.h"

namespace {

std::optional<uint32_t> hex(std::string_view s) {
  uint32_t v = 0;
  for (char c : s) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

void appendUtf8(std::string* out, uint32_t r) {
  if (r < 0x80) {
    *out += static_cast<char>(r);
  } else if (r < 0x800) {
    *out += static_cast<char>(0xC0 | (r >> 6));
    *out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    *out += static_cast<char>(0xE0 | (r >> 12));
    *out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (r >> 18));
    *out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// A double-quoted literal with the escapes \a \b \f \n \r \t \v \\ \" \xNN \uNNNN \UNNNNNNNN;
// none for anything else, for a raw quote or LF inside, or for an escape naming no character.
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size(); ++i) {
    const char c = q[i];
    if (c == '"' || c == '\n') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == q.size()) return std::nullopt;
    const std::string_view simple = "a\ab\bf\fn\nr\rt\tv\v\\\\\"\"";
    bool done = false;
    for (size_t k = 0; k < simple.size(); k += 2) {
      if (q[i] == simple[k]) {
        out += simple[k + 1];
        done = true;
        break;
      }
    }
    if (done) continue;
    const size_t digits = q[i] == 'x' ? 2 : q[i] == 'u' ? 4 : q[i] == 'U' ? 8 : 0;
    if (digits == 0 || i + digits >= q.size()) return std::nullopt;
    const std::optional<uint32_t> v = hex(q.substr(i + 1, digits));
    if (!v) return std::nullopt;
    if (digits == 2) {
      out += static_cast<char>(*v);
    } else {
      if (*v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
      appendUtf8(&out, *v);
    }
    i += digits;
  }
  return out;
}

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF) without the
// characters that would break a log line or a terminal: C0 and C1 controls, DEL, and the line
// and paragraph separators.
bool printableUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    size_t n = 0;
    uint32_t r = 0;
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) return false;
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      n = 2;
      r = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3;
      r = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4;
      r = c & 0x07;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((b(k) & 0xC0) != 0x80) return false;
      r = (r << 6) | (b(k) & 0x3F);
    }
    const uint32_t min = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
    if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
    if (r < 0xA0 || r == 0x2028 || r == 0x2029) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s = fuzz::AsText(data, size);
  const std::string q = kadence::Quote(s);
  FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  FUZZ_CHECK(printableUtf8(q));
  const std::optional<std::string> back = unquote(q);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == s);
  // Printable ASCII other than the quote and the backslash is never escaped.
  bool plain = true;
  for (char c : s) plain = plain && c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
  if (plain) FUZZ_CHECK(q == "\"" + std::string(s) + "\"");
  return 0;
}
