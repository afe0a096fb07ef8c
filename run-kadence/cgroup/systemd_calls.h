// What the systemd method asks of the service manager over D-Bus: a key's slice with its limits
// and a scope in it for the run, a running key's new limits, a frozen or thawed unit. Spoken by
// the tool itself, so a run on a systemd host starts no other program before its command.
#ifndef KADENCE_RUN_KADENCE_CGROUP_SYSTEMD_CALLS_H_
#define KADENCE_RUN_KADENCE_CGROUP_SYSTEMD_CALLS_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/error.h"

namespace kadence {

/// Where the service manager answers: its bus and its own socket, tried when the bus cannot be
/// reached. Empty ones are the system manager's, or the caller's own for a user manager.
struct ManagerSockets {
  bool user = false;
  std::string bus;
  std::string own;
};

/// The limits to give a slice; an unset one is left as it is.
struct SliceLimits {
  struct Io {
    uint64_t bytesPerSecond = 0;
    uint64_t opsPerSecond = 0;
    std::vector<std::string> devices;  // their nodes, each given the same rates
  };
  std::optional<uint64_t> cpuQuotaUsecPerSecond;
  std::optional<Io> io;
};

/// The whole conversation of one of these calls ends within this many seconds.
constexpr unsigned kManagerDeadlineSeconds = 20;

/// Gives the slice the limits and returns once pid is in a new scope there. A slice that the
/// manager has gets only the limits that differ; a new one starts together with the scope.
Status JoinNewScope(const ManagerSockets& sockets, const std::string& slice, pid_t pid,
                    const SliceLimits& limits);
/// Changes the given limits of a slice, which must be active; they are in force on return.
Status SetSliceLimits(const ManagerSockets& sockets, const std::string& slice,
                      const SliceLimits& limits);
/// Freezes or thaws a unit and returns once the manager reports it frozen or running.
Status FreezeUnit(const ManagerSockets& sockets, const std::string& unit, bool frozen);

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_CGROUP_SYSTEMD_CALLS_H_
