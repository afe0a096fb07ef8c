// The loop that lets a yielding key follow the host's pressure: started by the key's first
// yielding run, one per key, outside the key's group, ending by itself once the group has no
// process left.
#ifndef KADENCE_RUN_KADENCE_YIELD_LOOP_H_
#define KADENCE_RUN_KADENCE_YIELD_LOOP_H_

#include <string>
#include <string_view>

#include "run-kadence/exec.h"
#include "run-kadence/level.h"
#include "utils/error.h"

namespace kadence {

/// The loop's program name (its argument 0): the tool's own binary started under it runs the
/// loop. Its arguments: the expanded key and the group the run was in before it joined the
/// key's, where the loop goes to stay out of the key's group.
inline constexpr char kYieldLoopName[] = "kadence-yield";

/// True when argument 0 names the loop.
bool IsYieldLoop(const char* argv0);

/// For a run about to join the key's group at dir (the key's group in the unified tree, made
/// or not): makes the key's loop now, in the run's group, where it stays, unless one is running
/// or the caller is not root (none then). The loop waits for StartYieldLoop's go-ahead.
std::optional<DetachedStart> StartYieldLoopEarly(const std::string& dir, const std::string& key);

/// For a run whose limits are in place at dir: records the levels as the key's ceiling and lets
/// the early loop go on, or else starts the key's loop unless one is running (that one takes
/// the new ceiling). origin: the run's group before it joined. Needs root.
Status StartYieldLoop(const std::string& dir, Level cpu, Level io, const std::string& key,
                      const std::string& origin, std::optional<DetachedStart> early);

/// The loop process: exit status 0 when it ended because the group emptied or went away, or
/// another loop follows the key; 1 when it could not follow it (logged).
int YieldLoopMain(int argc, char** argv);

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_YIELD_LOOP_H_
