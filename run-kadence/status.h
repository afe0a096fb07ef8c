// The status action: what each keyed group holds, its limits and what it has used.
#ifndef KADENCE_RUN_KADENCE_STATUS_H_
#define KADENCE_RUN_KADENCE_STATUS_H_

#include <string>
#include <vector>

#include "run-kadence/cgroup/manager.h"
#include "run-kadence/key.h"

namespace kadence {

/// Appends one row per keyed group at or below the key's group (every keyed group without a key)
/// of every layout to *out, as a table or as JSON; what could not be read goes to *err. Returns the
/// exit status: 0, or 1 when something could not be read or the key has no group.
int StatusAction(const std::vector<const Manager*>& managers, const Key& key, bool json,
                 std::string* out, std::string* err);

/// A JSON string literal: quotes, backslashes and control characters escaped; bytes that are
/// not UTF-8 become U+FFFD.
std::string jsonString(std::string_view s);
/// Bytes in binary units: "0 B", "512 B", "1 KiB", "1.5 MiB", "12 MiB".
std::string humanBytes(uint64_t n);

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_STATUS_H_
