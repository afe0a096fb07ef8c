// The clean action: removes the empty keyed groups, deepest first.
#ifndef KADENCE_RUN_KADENCE_CLEAN_H_
#define KADENCE_RUN_KADENCE_CLEAN_H_

#include <string>
#include <vector>

#include "run-kadence/keyed_groups.h"

namespace kadence {

/// Removes every keyed group at or below the key's group (every keyed group without a key) that
/// holds no process and no directory the tool did not make, deepest first, in every tree; with
/// dryRun it only tells. Each removal, a group the kernel found busy, and each systemd slice
/// (never removed here: systemd owns it) is a line on *out; failures go to *err. Returns the exit
/// status: 0, or 1 when something could not be listed, read or removed.
int CleanAction(const std::vector<GroupTree>& trees, const std::string& expandedKey, bool dryRun,
                std::string* out, std::string* err);

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_CLEAN_H_
