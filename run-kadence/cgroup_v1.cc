/*
 * Every function here returns an error without reading its arguments or touching a file, so
 * Cgroups::applyLimits goes from openGroup to createGroup and returns that error wrapped, before
 * any process is attached.
 */
#include "run-kadence/cgroup_v1.h"
namespace kadence {
Result<std::vector<Hierarchy>> discoverHierarchies(const HostPaths&) { return Error("todo"); }
Result<GroupHandle> openGroup(const std::string&, const HostPaths&) { return Error("todo"); }
Result<GroupHandle> createGroup(const std::string&, const HostPaths&) { return Error("todo"); }
Status attachProcess(const GroupHandle&, int) { return Error("todo"); }
Status setGroupLimits(const GroupHandle&, const groupLimits&) { return Error("todo"); }
Status writeControlFile(const std::string&, const std::string&) { return Error("todo"); }
}  // namespace kadence
