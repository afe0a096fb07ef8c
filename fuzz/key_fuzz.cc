// Fuzzes the slice names of keys: whatever the key, a name is one systemd accepts (unit-name
// bytes only, at most 255 of them, no empty level) and unescapes back to the key's levels.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "run-kadence/config.h"
#include "run-kadence/key.h"

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string expanded = kadence::parseSubsliceKey(std::string(fuzz::AsText(data, size)));
  kadence::Result<std::string> name = kadence::Key(expanded).SliceUnit();
  if (!name) return 0;
  const std::string& n = *name;
  FUZZ_CHECK(n.size() <= kadence::kUnitNameMax);
  FUZZ_CHECK(n.size() > 6 && n.compare(n.size() - 6, 6, ".slice") == 0);
  const std::string_view stem(n.data(), n.size() - 6);
  FUZZ_CHECK(stem.front() != '-' && stem.back() != '-' && stem.find("--") == std::string::npos);

  // Undo the escapes level by level; joined as the expansion joins them, the levels give the
  // base slice and the expanded key back.
  std::string path;
  size_t start = 0;
  for (;;) {
    const size_t end = stem.find('-', start);
    const std::string_view level = stem.substr(start, end - start);
    FUZZ_CHECK(level.front() != '.');
    std::string raw;
    for (size_t i = 0; i < level.size(); ++i) {
      const char c = level[i];
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == ':' || c == '_' || c == '.';
      if (plain) {
        raw += c;
        continue;
      }
      FUZZ_CHECK(c == '\\' && i + 3 < level.size() && level[i + 1] == 'x');
      const int hi = hexDigit(level[i + 2]);
      const int lo = hexDigit(level[i + 3]);
      FUZZ_CHECK(hi >= 0 && lo >= 0);
      raw += static_cast<char>(hi * 16 + lo);
      i += 3;
    }
    path += raw + ".slice";
    if (end == std::string_view::npos) break;
    path += '/';
    start = end + 1;
  }
  FUZZ_CHECK(path == "Velmora.slice/Scan.slice/" + expanded);
  return 0;
}
