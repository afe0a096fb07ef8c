// What a yielding key keeps on its group's directory: the ceiling its runs asked for, the
// loop's state, and the lock that lets one loop at a time follow the key. Kept on the group
// itself (extended attributes and a lock on its directory), they go away with the group.
#ifndef KADENCE_RUN_KADENCE_YIELD_MARKS_H_
#define KADENCE_RUN_KADENCE_YIELD_MARKS_H_

#include <optional>
#include <string>

#include "run-kadence/cgroup/state.h"
#include "run-kadence/level.h"
#include "utils/error.h"
#include "utils/fd.h"

namespace kadence {

/// The levels of the latest yielding run: "CPU IO".
inline constexpr char kCeilingMark[] = "trusted.kadence.ceiling";
/// Written by the running loop: "PID yielding" or "PID ceiling".
inline constexpr char kLoopMark[] = "trusted.kadence.loop";

struct Ceiling {
  Level cpu, io;
  bool operator==(const Ceiling&) const = default;
};

Status WriteCeiling(const std::string& dir, Ceiling ceiling);
/// None when no yielding run left one.
Result<std::optional<Ceiling>> ReadCeiling(const std::string& dir);
/// After set changed the levels of a yielding key: its ceiling takes them, so that its loop
/// climbs to them instead of back to the old ones. Nothing for a key that does not yield.
Status MoveCeiling(const std::string& dir, std::optional<Level> cpu, std::optional<Level> io);
Status WriteLoopMark(const std::string& dir, int pid, bool yielding);
void ClearLoopMark(const std::string& dir);

/// The group's lock, held by its loop for as long as it runs; none while another holds it. A
/// holder that only looks (status, a run deciding whether to start a loop) holds it for a
/// moment: taking it therefore retries briefly before it says another holds it.
Result<std::optional<UniqueFd>> LockGroup(const std::string& dir);
/// True while a loop holds the group's lock.
bool LoopRunning(const std::string& dir);

/// The yield state of the group at dir; none when no yielding run marked it (or the marks
/// cannot be read: they need root).
std::optional<YieldState> ReadYieldState(const std::string& dir);

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_YIELD_MARKS_H_
