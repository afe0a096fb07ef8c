// The yield marks: extended attributes and a lock on the group's directory.
#include "run-kadence/yield/marks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <vector>

#include "run-kadence/cgroup/fs.h"
#include "utils/text.h"

namespace kadence {
namespace {

// How often, and how far apart, taking the lock is tried before another holder counts.
constexpr int kLockTries = 5;
// This is 10 ms. Five tries have four pauses between them, so LockGroup gives up after about 40
// ms.
constexpr long kLockRetryNs = 10'000'000;

// Flags of 0 create the attribute or replace it, so callers need not know which applies. The value
// is stored without a terminating NUL; getMark relies on the returned length instead.
Status setMark(const std::string& dir, const char* name, const std::string& value) {
  if (::setxattr(dir.c_str(), name, value.data(), value.size(), 0) != 0)
    return PathError("setxattr " + std::string(name), dir, errno);
  return std::nullopt;
}

// An absent mark is an empty optional, not an error. A value longer than the buffer fails with
// ERANGE and is reported, never cut short.
Result<std::optional<std::string>> getMark(const std::string& dir, const char* name) {
  char buf[64];
  const ssize_t n = ::getxattr(dir.c_str(), name, buf, sizeof buf);
  if (n < 0) {
    if (errno == ENODATA) return std::optional<std::string>();
    return PathError("getxattr " + std::string(name), dir, errno);
  }
  return std::optional<std::string>(std::string(buf, static_cast<size_t>(n)));
}

// Close-on-exec matters here: a program started by exec would otherwise inherit the descriptor and
// keep the group locked.
Result<UniqueFd> openDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return PathError("open", dir, errno);
  return fd;
}

}  // namespace

Status WriteCeiling(const std::string& dir, Ceiling c) {
  return setMark(dir, kCeilingMark,
                 std::to_string(c.cpu.value()) + " " + std::to_string(c.io.value()));
}

Result<std::optional<Ceiling>> ReadCeiling(const std::string& dir) {
  Result<std::optional<std::string>> text = getMark(dir, kCeilingMark);
  if (!text) return text.error();
  if (!*text) return std::optional<Ceiling>();
  const std::vector<std::string_view> f = SplitFields(**text);
  std::optional<Level> cpu, io;
  // Exactly two fields, each accepted by Level::From, make a ceiling: "7 3" gives CPU 7 and I/O 3,
  // while "7" and "8 1" both end in the error below.
  if (f.size() == 2) {
    if (const std::optional<uint64_t> n = parseNumber(f[0])) cpu = Level::From(*n);
    if (const std::optional<uint64_t> n = parseNumber(f[1])) io = Level::From(*n);
  }
  if (!cpu || !io) return Error("the ceiling mark of " + dir + " holds no two levels");
  return std::optional<Ceiling>(Ceiling{*cpu, *io});
}

Status MoveCeiling(const std::string& dir, std::optional<Level> cpu, std::optional<Level> io) {
  if (!cpu && !io) return std::nullopt;  // the loop's own steps
  Result<std::optional<Ceiling>> now = ReadCeiling(dir);
  if (!now) return now.error();
  // Writing a mark here would make ReadYieldState report a key that does not yield as a yielding
  // one.
  if (!*now) return std::nullopt;
  // A level not given keeps its old value: "7 3" with only I/O 5 becomes "7 5".
  return WriteCeiling(dir, Ceiling{cpu.value_or((*now)->cpu), io.value_or((*now)->io)});
}

Status WriteLoopMark(const std::string& dir, int pid, bool yielding) {
  return setMark(dir, kLoopMark, std::to_string(pid) + (yielding ? " yielding" : " ceiling"));
}

void ClearLoopMark(const std::string& dir) {
  // Gone already, with the group or never written: nothing to clear.
  (void)::removexattr(dir.c_str(), kLoopMark);
}

// The lock belongs to this one open of the directory, so the caller must keep the descriptor:
// closing it lets go. A second call is refused even within the same process.
Result<std::optional<UniqueFd>> LockGroup(const std::string& dir) {
  Result<UniqueFd> fd = openDir(dir);
  if (!fd) return fd.error();
  for (int i = 0;; ++i) {
    if (RetryOnEintr([&] { return ::flock(fd->get(), LOCK_EX | LOCK_NB); }) == 0)
      return std::optional<UniqueFd>(std::move(*fd));
    if (errno != EWOULDBLOCK) return PathError("flock", dir, errno);
    if (i + 1 == kLockTries) return std::optional<UniqueFd>();
    const timespec pause{0, kLockRetryNs};
    ::nanosleep(&pause, nullptr);
  }
}

// Asking for a shared lock lets several lookers pass at once. One that is granted goes when fd
// closes on return.
bool LoopRunning(const std::string& dir) {
  Result<UniqueFd> fd = openDir(dir);
  if (!fd) return false;
  // A shared lock is refused only while the loop's exclusive one is held.
  return RetryOnEintr([&] { return ::flock(fd->get(), LOCK_SH | LOCK_NB); }) != 0 &&
         errno == EWOULDBLOCK;
}

std::optional<YieldState> ReadYieldState(const std::string& dir) {
  Result<std::optional<Ceiling>> ceiling = ReadCeiling(dir);
  if (!ceiling || !*ceiling) return std::nullopt;
  YieldState state;
  state.cpuCeiling = (*ceiling)->cpu.value();
  state.ioCeiling = (*ceiling)->io.value();
  Result<std::optional<std::string>> loop = getMark(dir, kLoopMark);
  // The mark outlives a killed loop but the lock does not, so the mark counts only while the lock
  // is held.
  if (loop && *loop && LoopRunning(dir)) {
    const std::vector<std::string_view> f = SplitFields(**loop);
    if (!f.empty()) {
      const std::optional<uint64_t> pid = parseNumber(f[0]);
      // The range is checked before the cast, so a larger number leaves loopPid unset instead of
      // wrapping.
      if (pid && *pid <= INT32_MAX) state.loopPid = static_cast<int>(*pid);
    }
    state.yielding = f.size() > 1 && f[1] == "yielding";
  }
  return state;
}

}  // namespace kadence
