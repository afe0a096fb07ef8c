// Double-quoted literals for error texts: Go's %q form.
#ifndef KADENCE_RUN_KADENCE_QUOTE_H_
#define KADENCE_RUN_KADENCE_QUOTE_H_

#include <string>
#include <string_view>

namespace kadence {

/// s in double quotes; `"` and `\` get a backslash, non-printable characters are written as
/// \a \b \f \n \r \t \v, \xNN, \uNNNN or \UNNNNNNNN, and each byte of invalid UTF-8 as \xNN.
std::string Quote(std::string_view s);

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_QUOTE_H_
