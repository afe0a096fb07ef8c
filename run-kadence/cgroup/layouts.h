// The group layouts the tool knows, one manager each, in the order runs try them.
#ifndef KADENCE_RUN_KADENCE_CGROUP_LAYOUTS_H_
#define KADENCE_RUN_KADENCE_CGROUP_LAYOUTS_H_

#include <memory>
#include <vector>

#include "run-kadence/cgroup/manager.h"
#include "run-kadence/key.h"
#include "utils/error.h"

namespace kadence {

/// A manager for every layout, limiting the key's runs, in the order `run` tries them.
std::vector<std::unique_ptr<Manager>> Layouts(const Key& key, const HostPaths& host = HostPaths());

/// The managers of the layouts this host has (status, clean look at their groups): the v1
/// hierarchies when cgroup v1 is mounted, the unified tree's layouts when the cgroup root is a
/// cgroup2 mount; none on a host with neither. A file that tells and could not be read is the
/// error when no layout was found.
Result<std::vector<std::unique_ptr<Manager>>> FindLayouts(const HostPaths& host = HostPaths());

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_CGROUP_LAYOUTS_H_
