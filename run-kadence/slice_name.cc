// The systemd slice unit of a key.
#include "run-kadence/slice_name.h"

#include "run-kadence/cgroup_v1.h"
#include "run-kadence/quote.h"

namespace kadence {
namespace {

constexpr std::string_view kSliceSuffix = ".slice";

bool plainUnitNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
         c == '_' || c == '.';
}

}  // namespace

std::string EscapeUnitNameElement(std::string_view element) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(element.size());
  for (size_t i = 0; i < element.size(); ++i) {
    const char c = element[i];
    // Only a dot at index 0 is escaped: ".a.b" becomes "\x2ea.b".
    if (plainUnitNameByte(c) && !(i == 0 && c == '.')) {
      out += c;
      continue;
    }
    // The byte must be unsigned before the shift: where char is signed, 0xC3 would be negative and
    // index outside kHex. As unsigned it gives 12 and 3, so "c3".
    const auto b = static_cast<unsigned char>(c);
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

Result<std::string> SliceUnitName(std::string_view expandedKey) {
  // The expansion joins elements as "NAME.slice/NAME.slice"; an element may hold "/" itself,
  // so the path is cut at ".slice/", not at every "/".
  std::string path = std::string(kBaseSlice).substr(1) + "/";
  // The base slice stands in front of the key, so its levels pass through the same loop. An empty
  // key leaves a path ending in "/", which the suffix check refuses.
  path += expandedKey;
  std::string_view rest = path;
  if (rest.size() < kSliceSuffix.size() ||
      rest.substr(rest.size() - kSliceSuffix.size()) != kSliceSuffix)
    return Error("key " + Quote(std::string(expandedKey)) + " does not name a slice");
  rest.remove_suffix(kSliceSuffix.size());

  std::string name;
  for (;;) {
    // The final ".slice" is already gone, so the last element finds no separator and takes all the
    // rest.
    const size_t end = rest.find(".slice/");
    const std::string_view element = rest.substr(0, end);
    if (element.empty())
      return Error("key " + Quote(std::string(expandedKey)) +
                   " has an element that gives no slice name");
    if (!name.empty()) name += '-';
    name += EscapeUnitNameElement(element);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + kSliceSuffix.size() + 1);
  }
  name += kSliceSuffix;
  // Measured after escaping and with the suffix, so a space counts as four bytes.
  if (name.size() > kUnitNameMax)
    return Error("slice name of key " + Quote(std::string(expandedKey)) + " is " +
                 std::to_string(name.size()) + " bytes long, more than systemd's " +
                 std::to_string(kUnitNameMax));
  return name;
}

}  // namespace kadence
