// The yield loop: one process per yielding key that waits on the others' pressure triggers and
// the key's group, and every interval moves the key's limits a step as the policy decides.
#include "run-kadence/yield/loop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "run-kadence/cgroup/fs.h"
#include "run-kadence/cgroup/layouts.h"
#include "run-kadence/cgroup/v2.h"
#include "run-kadence/exec.h"
#include "run-kadence/log.h"
#include "run-kadence/path.h"
#include "run-kadence/yield/marks.h"
#include "run-kadence/yield/policy.h"
#include "run-kadence/yield/pressure.h"
#include "utils/lines.h"

namespace kadence {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kInterval(1000);
constexpr unsigned kStaleEvery = 10;

// The loop's own program: this binary, whatever name it was started under or moved to.
constexpr char kSelf[] = "/proc/self/exe";

// Into the group the run came from, else the tree's root: never the key's group, which it
// would keep populated (and so never end) and whose limits it would live under.
Status leaveKeyGroup(const std::string& root, const std::string& origin) {
  const std::string pid = std::to_string(::getpid());
  Status err = writeControlFile(JoinPath(root + CleanPath(origin), "cgroup.procs"), pid, false);
  if (!err) return std::nullopt;
  if (!writeControlFile(JoinPath(root, "cgroup.procs"), pid, false)) return std::nullopt;
  return err;
}

// "populated 1" in cgroup.events, read through the descriptor polled on: the read is what
// tells the kernel the change was seen. An error once the group is gone.
Result<bool> populated(int events) {
  Result<std::string> text = ReadHeld(events);
  if (!text) return text.error();
  const std::map<std::string, uint64_t> fields = parseFlatKeyed(*text);
  const auto it = fields.find("populated");
  return it != fields.end() && it->second != 0;
}

// One yielding key's loop once it holds the key's lock.
class Loop {
 public:
  Loop(const Manager& manager, std::string dir, std::string groupPath, const Ceiling& ceiling)
      : manager_(manager),
        dir_(std::move(dir)),
        groupPath_(std::move(groupPath)),
        ceiling_(ceiling),
        policy_(ceiling.cpu, ceiling.io, ::sysconf(_SC_NPROCESSORS_ONLN)),
        applied_(policy_.Ceiling()) {}

  int Run() {
    events_.reset(::open(JoinPath(dir_, "cgroup.events").c_str(), O_RDONLY | O_CLOEXEC));
    if (!events_.valid()) return fail(PathError("open", JoinPath(dir_, "cgroup.events"), errno));
    // The run that started the loop may have ended before the loop got here.
    if (!keyRuns()) return done();
    Result<OthersWatch> watch = OthersWatch::Open(manager_.TreeRoot(), groupPath_);
    if (!watch) return fail(watch.error());
    mark();
    std::map<std::string, GroupTotals> totals = watch->Totals(keyDisks());
    Clock::time_point last = Clock::now();
    Clock::time_point next = last + kInterval;
    for (;;) {
      std::vector<pollfd> fds = watch->PollFds();
      fds.push_back(pollfd{events_.get(), POLLPRI, 0});
      const auto wait =
          std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
      const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait, 0)));
      if (n < 0 && errno != EINTR) return fail(Error::Wrap("poll", SystemError(errno)));
      bool cpu = false, io = false, stale = false;
      for (size_t i = 0; n > 0 && i + 1 < fds.size(); ++i) {
        if ((fds[i].revents & POLLERR) != 0) {
          stale = true;  // a watched group was removed: its trigger reports errors from now on
        } else if ((fds[i].revents & POLLPRI) != 0) {
          (watch->IsCpu(i) ? cpu : io) = true;
        }
      }
      // A trigger within a window of the loop's own change may be that change's doing; the
      // interval's sample, which discounts it, decides then.
      const auto since = Clock::now() - lastChange_;
      if (since < std::chrono::microseconds(kCpuTrigger.windowUsec)) cpu = false;
      if (since < std::chrono::microseconds(kIoTrigger.windowUsec)) io = false;
      if ((cpu || io) && !apply(policy_.GiveWay(cpu, io))) return done();
      if (n > 0 && fds.back().revents != 0 && !keyRuns()) return done();
      // The top of the tree is looked at anew every few intervals: a group made there is
      // watched from then on, and a removed one reports itself through its trigger at once.
      if (stale || (Clock::now() >= next && ++intervals_ % kStaleEvery == 0 && watch->Stale())) {
        Result<OthersWatch> again = OthersWatch::Open(manager_.TreeRoot(), groupPath_);
        if (!again) return fail(again.error());
        watch = std::move(again);
        totals = watch->Totals(keyDisks());
        last = Clock::now();
        next = last + kInterval;
        continue;
      }
      if (Clock::now() < next) continue;

      if (!keyRuns() || !followCeiling()) return done();
      noticeOtherWrites();
      const Clock::time_point now = Clock::now();
      std::map<std::string, GroupTotals> after = watch->Totals(keyDisks());
      const double seconds = std::chrono::duration<double>(now - last).count();
      const double changeMs = changeMs_ / seconds;
      changeMs_ = 0;
      if (!apply(policy_.Interval(sampleBetween(totals, after, seconds), changeMs))) return done();
      totals = std::move(after);
      last = now;
      next = std::max(next + kInterval, now);
    }
  }

 private:
  // Logged once; the limits stay as they last were.
  int fail(const Error& err) {
    LogMessage("yield loop for key " + manager_.SubsliceKey.expanded() + ": " + err.text() +
               "; the limits stay as they are");
    ClearLoopMark(dir_);
    return 1;
  }

  int done() {
    ClearLoopMark(dir_);
    return 0;
  }

  // The disks the key has read or written: the others' I/O counts on these alone. (A disk the
  // key takes up later counts from the interval after.)
  std::set<std::string> keyDisks() {
    if (Result<std::string> stat = ReadFile(JoinPath(dir_, "io.stat"))) {
      for (const std::string& d : devicesUsed(*stat)) disks_.insert(d);
    }
    return disks_;
  }

  bool keyRuns() {
    Result<bool> p = populated(events_.get());
    return p && *p;
  }

  // A later yielding run may have asked for other levels; its own limits (the new ceiling) are
  // in place now, so the policy's step is written anew. False once the group is gone.
  bool followCeiling() {
    Result<std::optional<Ceiling>> now = ReadCeiling(dir_);
    if (!now || !*now) return false;
    if (**now == ceiling_) return true;
    ceiling_ = **now;
    const IoIntensity& io = IntensityOf(ceiling_.io).io;
    applied_ = {IntensityOf(ceiling_.cpu).cpu.percent, io.bytesPerSecond, io.opsPerSecond};
    return apply(policy_.SetCeiling(ceiling_.cpu, ceiling_.io));
  }

  // A run without --yield (or a hand) may have written other limits meanwhile: then the step
  // is written anew, whole.
  void noticeOtherWrites() {
    Result<std::string> text = ReadFile(JoinPath(dir_, "cpu.max"));
    if (!text) return;
    const std::optional<double> percent = parseCpuMax(*text);
    if (!percent || std::abs(*percent - static_cast<double>(applied_.cpuPercent)) > 0.5)
      applied_ = {-1, -1, -1};
  }

  // Moves the limits to step; false when the key's group is gone.
  bool apply(const YieldStep& step) {
    if (step == applied_) return true;
    LevelChange change;
    if (step.cpuPercent != applied_.cpuPercent) change.cpuPercent = step.cpuPercent;
    if (step.ioBps != applied_.ioBps || step.ioIops != applied_.ioIops)
      change.ioRates = IoIntensity{step.ioBps, step.ioIops, 0};
    const Clock::time_point start = Clock::now();
    Status err = manager_.Change(change);
    lastChange_ = Clock::now();
    changeMs_ += std::chrono::duration<double, std::milli>(lastChange_ - start).count();
    if (err) {
      if (!keyRuns()) return false;
      // The same failure every second would flood the log: it is told once, until it changes.
      if (err->text() != lastError_) {
        lastError_ = err->text();
        LogMessage("yield loop for key " + manager_.SubsliceKey.expanded() +
                   ": could not change the limits: " + err->text());
      }
      return true;
    }
    lastError_.clear();
    const bool wasYielding = !(applied_ == policy_.Ceiling());
    applied_ = step;
    if (wasYielding != policy_.Yielding()) mark();
    return true;
  }

  void mark() {
    // Only status reads it: a failure leaves the loop as it is.
    (void)WriteLoopMark(dir_, ::getpid(), !(applied_ == policy_.Ceiling()));
  }

  const Manager& manager_;
  std::string dir_, groupPath_;
  Ceiling ceiling_;
  YieldPolicy policy_;
  YieldStep applied_;
  std::string lastError_;
  UniqueFd events_;  // the key's cgroup.events
  std::set<std::string> disks_;
  Clock::time_point lastChange_;  // when the loop's last change of the limits returned
  double changeMs_ = 0;           // how long its changes took in this interval
  unsigned intervals_ = 0;
};

}  // namespace

bool IsYieldLoop(const char* argv0) {
  if (argv0 == nullptr) return false;
  std::string_view name = argv0;
  if (const size_t slash = name.rfind('/'); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  return name == kYieldLoopName;
}

namespace {

// The loop's process: this binary under the loop's name, for the key; it goes to origin when it
// finds itself in the key's group.
Result<DetachedStart> makeLoop(const std::string& key, const std::string& origin) {
  return StartDetached(kSelf, {kYieldLoopName, key, origin});
}

}  // namespace

std::optional<DetachedStart> StartYieldLoopEarly(const std::string& dir, const std::string& key) {
  if (::geteuid() != 0 || LoopRunning(dir)) return std::nullopt;
  // Made outside the key's group, it has no group to go back to.
  Result<DetachedStart> start = makeLoop(key, "/");
  // StartYieldLoop tries again, and tells why it could not.
  if (!start) return std::nullopt;
  return std::move(*start);
}

Status StartYieldLoop(const std::string& dir, Level cpu, Level io, const std::string& key,
                      const std::string& origin, std::optional<DetachedStart> early) {
  if (::geteuid() != 0) return Error("following the host's pressure needs root");
  if (Status err = WriteCeiling(dir, Ceiling{cpu, io})) return err;
  if (!early) {
    // A loop already following the key takes the new ceiling at its next interval.
    if (LoopRunning(dir)) return std::nullopt;
    Result<DetachedStart> start = makeLoop(key, origin);
    if (!start) return Error::Wrap("could not start the yield loop", start.error());
    early.emplace(std::move(*start));
  }
  early->Go();
  return std::nullopt;
}

int YieldLoopMain(int argc, char** argv) {
  logToSyslog(argv[0]);
  (void)::prctl(PR_SET_NAME, kYieldLoopName);
  if (argc != 3) {
    LogMessage(std::string("usage: ") + kYieldLoopName + " KEY ORIGIN");
    return 2;
  }
  const Key key(argv[1]);
  const std::vector<std::unique_ptr<Manager>> layouts = Layouts(key);
  const Manager* manager = nullptr;
  for (const std::unique_ptr<Manager>& m : layouts) {
    if (m->Supported()) {
      manager = m.get();
      break;
    }
  }
  const std::string prefix = "yield loop for key " + key.expanded() + ": ";
  const std::string root = manager != nullptr ? manager->TreeRoot() : std::string(kCgroupRoot);
  const std::optional<std::string> path =
      manager != nullptr ? manager->GroupOf(key) : std::optional<std::string>();
  // A loop started after its run joined the key's group is in it too.
  if (Result<std::string> own = ownGroup("");
      !own || !path || isAtOrBelow(CleanPath(*own), CleanPath(*path))) {
    if (Status err = leaveKeyGroup(root, argv[2])) {
      LogMessage(prefix + "could not leave the key's group: " + err->text());
      return 1;
    }
  }
  if (!path) {
    LogMessage(prefix + "this host's groups do not hold the key any more");
    return 1;
  }
  const std::string dir = root + *path;
  Result<std::optional<UniqueFd>> lock = LockGroup(dir);
  if (!lock) {
    LogMessage(prefix + lock.error().text());
    return 1;
  }
  if (!*lock) return 0;  // another loop follows the key
  Result<std::optional<Ceiling>> ceiling = ReadCeiling(dir);
  if (!ceiling || !*ceiling) return 0;  // the group went, or was made anew without a yielding run
  return Loop(*manager, dir, *path, **ceiling).Run();
}

}  // namespace kadence
