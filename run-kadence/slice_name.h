// The systemd slice unit of a key: its group nests like the key's group on the other methods.
#ifndef KADENCE_RUN_KADENCE_SLICE_NAME_H_
#define KADENCE_RUN_KADENCE_SLICE_NAME_H_

#include <string>
#include <string_view>

#include "utils/error.h"

namespace kadence {

/// The longest unit name systemd accepts.
inline constexpr size_t kUnitNameMax = 255;

/// The slice of an expanded key: "on.slice/demand.slice" gives "Velmora-Scan-on-demand.slice",
/// whose group systemd places at /Velmora.slice/Velmora-Scan.slice/Velmora-Scan-on.slice/...
/// Each ".slice" directory of the base slice and the key is one dash-separated element. Fails
/// for an element that would be empty and for a name longer than kUnitNameMax: a shortened
/// name would put the run in another key's slice.
Result<std::string> SliceUnitName(std::string_view expandedKey);

/// Escapes one element as systemd escapes the bytes of unit names: bytes outside
/// [A-Za-z0-9:_.] and a leading "." become "\xNN" (lower-case hex). "-" and "/" are escaped
/// too: in a slice name the dash separates levels.
std::string EscapeUnitNameElement(std::string_view element);

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_SLICE_NAME_H_
