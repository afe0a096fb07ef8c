// Fuzzes the lsblk listing parser against a slow reference of its line rules.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "run-kadence/block_devices.h"

namespace {

constexpr std::string_view kExcluded[] = {"loop", "part",      "tape",    "printer", "rom",
                                          "worm", "processor", "scanner", "mo-disk", "changer"};

bool excluded(std::string_view type) {
  for (std::string_view t : kExcluded)
    if (type == t) return true;
  return false;
}

bool branch(std::string_view name) {
  return name.starts_with("\u251c\u2500") || name.starts_with("\u2514\u2500") ||
         name.starts_with("|-") || name.starts_with("`-");
}

// "%d" at the front of *s: optional sign, digits, within int64.
std::optional<int64_t> scanNumber(std::string_view* s) {
  size_t i = 0;
  bool negative = false;
  if (i < s->size() && ((*s)[i] == '+' || (*s)[i] == '-')) negative = (*s)[i++] == '-';
  fuzz::Uint128 v = 0;
  const size_t first = i;
  for (; i < s->size() && (*s)[i] >= '0' && (*s)[i] <= '9'; ++i) {
    v = v * 10 + static_cast<unsigned>((*s)[i] - '0');
    if (v > static_cast<fuzz::Uint128>(INT64_MAX) + 1) return std::nullopt;
  }
  if (i == first) return std::nullopt;
  if (!negative && v > INT64_MAX) return std::nullopt;
  s->remove_prefix(i);
  return negative ? static_cast<int64_t>(-static_cast<fuzz::Int128>(v)) : static_cast<int64_t>(v);
}

struct Entry {
  size_t line;
  kadence::deviceID id;
};

// The entries with the index of the line each came from; none when a line is over-long.
std::optional<std::vector<Entry>> reference(std::string_view listing, size_t* lineCount) {
  bool tooLong = false;
  const std::vector<std::string_view> lines = fuzz::Lines(listing, &tooLong);
  *lineCount = lines.size() + (tooLong ? 1 : 0);
  if (tooLong) return std::nullopt;
  std::vector<Entry> out;
  for (size_t k = 0; k < lines.size(); ++k) {
    const std::vector<std::string_view> f = fuzz::Fields(lines[k]);
    if (f.size() < 3 || branch(f[0]) || excluded(f[2])) continue;
    if (f.size() >= 4 && f[3] == "[SWAP]") continue;
    std::string_view pair = f[1];
    const std::optional<int64_t> major = scanNumber(&pair);
    if (!major || !pair.starts_with(':')) continue;
    pair.remove_prefix(1);
    const std::optional<int64_t> minor = scanNumber(&pair);
    if (!minor) continue;
    out.push_back(Entry{k, kadence::deviceID{*major, *minor}});
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string listing = fuzz::Stretch(fuzz::AsText(data, size));
  const kadence::Result<std::vector<kadence::deviceID>> got = kadence::parseBlockDevices(listing);
  size_t lineCount = 0;
  const std::optional<std::vector<Entry>> want = reference(listing, &lineCount);

  // An over-long line, and nothing else, fails the whole listing.
  FUZZ_CHECK(got.has_value() == want.has_value());
  if (!got) {
    FUZZ_CHECK(!got.error().text().empty());
    return 0;
  }
  FUZZ_CHECK(got->size() <= lineCount);
  FUZZ_CHECK(got->size() == want->size());
  bool tooLong = false;
  const std::vector<std::string_view> lines = fuzz::Lines(listing, &tooLong);
  for (size_t k = 0; k < got->size(); ++k) {
    FUZZ_CHECK((*got)[k] == (*want)[k].id);
    // Every entry comes from a line whose type is not excluded.
    const std::vector<std::string_view> f = fuzz::Fields(lines[(*want)[k].line]);
    FUZZ_CHECK(f.size() >= 3 && !excluded(f[2]));
  }
  return 0;
}
