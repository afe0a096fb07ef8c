// What a layout's manager reads back from its groups: the directories at or below a key's group,
// and a keyed group's processes, limits and use.
#ifndef KADENCE_RUN_KADENCE_CGROUP_STATE_H_
#define KADENCE_RUN_KADENCE_CGROUP_STATE_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "utils/error.h"

namespace kadence {

/// A directory at or below the key's group.
struct GroupDir {
  std::string path;    // group path
  bool keyed = false;  // a keyed group: its name ends in ".slice"
  bool leaf = false;   // a run's leaf below a keyed group
};

/// One disk's limits (none: unlimited) and what the group has done on it so far.
struct DiskUse {
  std::optional<uint64_t> readBps, writeBps, readIops, writeIops;
  std::optional<uint64_t> readBytes, writeBytes, readOps, writeOps;
};

/// A yielding key's state: the levels its runs asked for, and the loop that follows the host.
struct YieldState {
  unsigned cpuCeiling = 0, ioCeiling = 0;
  std::optional<int> loopPid;  // none: no loop is running
  bool yielding = false;       // below the ceiling now (as the running loop last said)
};

/// What a keyed group holds, limits and has used. Usage counts the groups below it too.
struct GroupState {
  std::string path;
  std::vector<int> pids;             // its own and its leaves', ascending
  std::optional<double> cpuPercent;  // of one CPU; none: unlimited
  std::optional<uint64_t> cpuUsec, throttledUsec, throttledCount;
  std::map<std::string, DiskUse> disks;  // by "MAJ:MIN"
  std::optional<bool> paused;            // frozen or freezing; none: unknown
  std::optional<YieldState> yield;       // none: no run of the key yields
  std::vector<Error> errors;             // files that exist but could not be read
};

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_CGROUP_STATE_H_
