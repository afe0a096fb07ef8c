// The clean action: removes the empty keyed groups, deepest first.
#ifndef KADENCE_RUN_KADENCE_CLEAN_H_
#define KADENCE_RUN_KADENCE_CLEAN_H_

#include <string>
#include <vector>

#include "run-kadence/cgroup/manager.h"
#include "run-kadence/key.h"

namespace kadence {

/// Removes every keyed group at or below the key's group (every keyed group without a key) that
/// holds no process and no directory the tool did not make, deepest first, in every layout; with
/// dryRun it only tells. Each removal, a group the kernel found busy, and each systemd slice
/// (never removed here: systemd owns it) is a line on *out; failures go to *err. Returns the exit
/// status: 0, or 1 when something could not be listed, read or removed.
int CleanAction(const std::vector<const Manager*>& managers, const Key& key, bool dryRun,
                std::string* out, std::string* err);

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_CLEAN_H_
