// Tests: the cgroup v1 hierarchies the tool knows, in the order it discovers and walks them.
#ifndef KADENCE_TESTS_SUPPORT_CGROUP_V1_HIERARCHIES_H_
#define KADENCE_TESTS_SUPPORT_CGROUP_V1_HIERARCHIES_H_

#include <string>
#include <vector>

namespace kadence {

inline const std::vector<std::string> kCgroupV1Hierarchies = {
    "systemd", "freezer", "pids",   "net_cls", "net_prio", "perf_event", "cpuset",
    "cpu",     "cpuacct", "memory", "blkio",   "rdma",     "devices",    "hugetlb"};

/// Every name but memory: the tests never move a process out of its memory group.
inline std::vector<std::string> CgroupV1HierarchiesButMemory() {
  std::vector<std::string> names;
  for (const std::string& name : kCgroupV1Hierarchies)
    if (name != "memory") names.push_back(name);
  return names;
}

}  // namespace kadence

#endif  // KADENCE_TESTS_SUPPORT_CGROUP_V1_HIERARCHIES_H_
