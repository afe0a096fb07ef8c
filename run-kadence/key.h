// The key of a run: which group below the base slice its limits apply to, and what that group
// is called on each layout.
#ifndef KADENCE_RUN_KADENCE_KEY_H_
#define KADENCE_RUN_KADENCE_KEY_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace kadence {

/// Every group the tool touches lies at or below this slice.
inline constexpr char kBaseSlice[] = "/Velmora.slice/Scan.slice";
/// The longest unit name systemd accepts.
inline constexpr size_t kUnitNameMax = 255;

/// A key as the command line expands it ("on-demand" -> "on.slice/demand.slice"), made once and
/// asked for its group path and its systemd slice, so that every action finds the same group.
/// An empty key stands for the base slice itself (every keyed group).
class Key {
 public:
  Key() = default;
  /// expanded: parseSubsliceKey's result.
  explicit Key(std::string expanded);

  const std::string& expanded() const { return expanded_; }
  bool empty() const { return expanded_.empty(); }

  /// The key's group below base: "BASE/on.slice/demand.slice"; base itself for an empty key.
  std::string GroupPath(std::string_view base = kBaseSlice) const;

  /// The slice unit: "on.slice/demand.slice" gives "Velmora-Scan-on-demand.slice". Each ".slice"
  /// directory of the base slice and the key is one dash-separated element, escaped as systemd
  /// escapes unit names. Fails for an element that would be empty and for a name longer than
  /// kUnitNameMax: a shortened name would put the run in another key's slice.
  Result<std::string> SliceUnit() const;
  /// Where systemd places that slice's group: each level a slice named after the levels above
  /// it, "/Velmora.slice/Velmora-Scan.slice/Velmora-Scan-on.slice/Velmora-Scan-on-demand.slice";
  /// the base slice's own group for an empty key. Fails as SliceUnit does.
  Result<std::string> SlicePath() const;

 private:
  // The slice names of every level, base slice included: "Velmora.slice",
  // "Velmora-Scan.slice", ...
  Result<std::vector<std::string>> sliceLevels() const;

  std::string expanded_;
};

/// Escapes one element as systemd escapes the bytes of unit names: bytes outside
/// [A-Za-z0-9:_.] and a leading "." become "\xNN" (lower-case hex). "-" and "/" are escaped
/// too: in a slice name the dash separates levels.
std::string EscapeUnitNameElement(std::string_view element);

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_KEY_H_
