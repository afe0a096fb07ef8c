// The key of a run and its names on each layout.
#include "run-kadence/key.h"

#include <utility>

#include "run-kadence/quote.h"

namespace kadence {
namespace {

// Gives one expanded key its names: a nested path below a base, or a systemd slice whose name
// repeats the levels above it. For a non-empty key, the slice unit is the last entry of the level
// list that the slice path joins, so the two agree and fail on the same keys.
constexpr std::string_view kSliceSuffix = ".slice";

bool plainUnitNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
         c == '_' || c == '.';
}

}  // namespace

Key::Key(std::string expanded) : expanded_(std::move(expanded)) {}

std::string Key::GroupPath(std::string_view base) const {
  if (expanded_.empty()) return std::string(base);
  return std::string(base) + "/" + expanded_;
}

Result<std::vector<std::string>> Key::sliceLevels() const {
  // The expansion joins elements as "NAME.slice/NAME.slice"; an element may hold "/" itself,
  // so the path is cut at ".slice/", not at every "/".
  std::string path = std::string(kBaseSlice).substr(1) + "/";
  path += expanded_;
  std::string_view rest = path;
  // An empty key leaves "Velmora.slice/Scan.slice/", which ends in "/" and is refused here, as is
  // "a.slice/".
  if (rest.size() < kSliceSuffix.size() ||
      rest.substr(rest.size() - kSliceSuffix.size()) != kSliceSuffix)
    return Error("key " + Quote(expanded_) + " does not name a slice");
  rest.remove_suffix(kSliceSuffix.size());

  std::vector<std::string> levels;
  std::string name;
  for (;;) {
    const size_t end = rest.find(".slice/");
    const std::string_view element = rest.substr(0, end);
    if (element.empty())
      return Error("key " + Quote(expanded_) + " has an element that gives no slice name");
    // The joining dash stays raw while a dash inside an element becomes "\x2d", so "a-b" as one
    // element cannot pass for two levels.
    if (!name.empty()) name += '-';
    name += EscapeUnitNameElement(element);
    levels.push_back(name + std::string(kSliceSuffix));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + kSliceSuffix.size() + 1);
  }
  // Each name extends the one before, so checking the last and longest covers them all.
  if (levels.back().size() > kUnitNameMax)
    return Error("slice name of key " + Quote(expanded_) + " is " +
                 std::to_string(levels.back().size()) + " bytes long, more than systemd's " +
                 std::to_string(kUnitNameMax));
  return levels;
}

Result<std::string> Key::SliceUnit() const {
  Result<std::vector<std::string>> levels = sliceLevels();
  if (!levels) return levels.error();
  return std::move(levels->back());
}

Result<std::string> Key::SlicePath() const {
  // The base slice alone: its levels come from a key of no element.
  Result<std::vector<std::string>> levels =
      expanded_.empty() ? Key("x.slice").sliceLevels() : sliceLevels();
  if (!levels) return levels.error();
  // Drops the placeholder level "Velmora-Scan-x.slice", leaving the two base levels.
  if (expanded_.empty()) levels->pop_back();
  std::string path;
  for (const std::string& level : *levels) path += "/" + level;
  return path;
}

std::string EscapeUnitNameElement(std::string_view element) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(element.size());
  for (size_t i = 0; i < element.size(); ++i) {
    const char c = element[i];
    if (plainUnitNameByte(c) && !(i == 0 && c == '.')) {
      out += c;
      continue;
    }
    // Where char is signed, 0xC3 would be negative and the shift would index before kHex; unsigned
    // it gives "c3".
    const auto b = static_cast<unsigned char>(c);
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

}  // namespace kadence
