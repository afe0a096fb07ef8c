// Text helpers shared by the parsers: Unicode white space, fields and trimming.
#ifndef KADENCE_UTILS_TEXT_H_
#define KADENCE_UTILS_TEXT_H_

#include <string>
#include <string_view>
#include <vector>

namespace kadence {

/// Splits at runs of white space as Unicode defines it (ASCII space, tab, LF, VT, FF, CR, U+0085,
/// U+00A0 and the Unicode space separators, read as UTF-8); no empty fields.
std::vector<std::string_view> SplitFields(std::string_view s);
/// Removes Unicode white space at both ends.
std::string_view TrimSpace(std::string_view s);
/// ASCII lower case; other bytes unchanged.
std::string ToLower(std::string_view s);

}  // namespace kadence

#endif  // KADENCE_UTILS_TEXT_H_
