// Pressure triggers and totals of the host's other groups.
#include "run-kadence/yield/pressure.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "run-kadence/cgroup/fs.h"
#include "run-kadence/path.h"
#include "utils/fd.h"
#include "utils/lines.h"
#include "utils/text.h"

namespace kadence {
namespace {

// The kernel keeps a trigger only as long as its descriptor is open, so the caller must hold the
// result. Opening for reading as well lets Totals read the pressure file through the same
// descriptor.
Result<UniqueFd> openTrigger(const std::string& file, const PressureTrigger& t) {
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return PathError("open", file, errno);
  const std::string trigger =
      "some " + std::to_string(t.stallUsec) + " " + std::to_string(t.windowUsec);
  // The kernel takes the trigger with its terminating NUL.
  if (!WriteAll(fd.get(), trigger.c_str(), trigger.size() + 1))
    return PathError("write a trigger to", file, errno);
  return fd;
}

}  // namespace

std::optional<uint64_t> parsePressureTotal(std::string_view text) {
  for (const std::string_view line : splitLines(text)) {
    const std::vector<std::string_view> f = SplitFields(line);
    if (f.empty() || f[0] != "some") continue;
    for (const std::string_view field : f) {
      // The first "total=" field of the "some" line settles the result, even when its value is no
      // number.
      if (field.substr(0, 6) == "total=") return parseNumber(field.substr(6));
    }
  }
  return std::nullopt;
}

// Only rios and wios count, so discards (dios) are left out, and a value that does not parse adds
// 0.
uint64_t parseIoOps(std::string_view text, const std::set<std::string>* devices) {
  uint64_t ops = 0;
  for (const std::string_view line : splitLines(text)) {
    const std::vector<std::string_view> fields = SplitFields(line);
    if (fields.empty()) continue;
    if (devices != nullptr && devices->count(std::string(fields[0])) == 0) continue;
    for (const std::string_view field : fields) {
      if (field.substr(0, 5) == "rios=" || field.substr(0, 5) == "wios=")
        ops += parseNumber(field.substr(5)).value_or(0);
    }
  }
  return ops;
}

std::set<std::string> devicesUsed(std::string_view text) {
  std::set<std::string> used;
  for (const std::string_view line : splitLines(text)) {
    const std::vector<std::string_view> fields = SplitFields(line);
    // Each line is parsed alone and without a device filter, so its sum belongs to that one
    // device.
    if (!fields.empty() && parseIoOps(line) != 0) used.emplace(fields[0]);
  }
  return used;
}

// Counters become rates per second: a CPU stall going from 1000 to 101000 microseconds over 2
// seconds gives 100 ms / 2 = 50. The groups' rates are added up, so the sum may exceed 1000 ms per
// second.
OthersSample sampleBetween(const std::map<std::string, GroupTotals>& before,
                           const std::map<std::string, GroupTotals>& after, double seconds) {
  OthersSample s;
  if (seconds <= 0) return s;
  const auto delta = [](uint64_t a, uint64_t b) {
    // The counters are unsigned: without this check a group remade under the same name, its
    // counters lower than before, would wrap to a huge rate.
    return b > a ? static_cast<double>(b - a) : 0.0;
  };
  for (const auto& [name, b] : before) {
    const auto it = after.find(name);
    if (it == after.end()) continue;
    const GroupTotals& a = it->second;
    s.cpuStallMs += delta(b.cpuStallUsec, a.cpuStallUsec) / 1000 / seconds;
    s.ioStallMs += delta(b.ioStallUsec, a.ioStallUsec) / 1000 / seconds;
    s.cpuUseMs += delta(b.cpuUseUsec, a.cpuUseUsec) / 1000 / seconds;
    s.ioOps += delta(b.ioOps, a.ioOps) / seconds;
  }
  return s;
}

Result<std::vector<std::string>> OthersWatch::groupsAtTop(const std::string& root,
                                                          const std::string& groupPath) {
  Result<std::vector<std::string>> names = subdirectories(root);
  if (!names) return names.error();
  std::vector<std::string> groups;
  for (const std::string& name : *names) {
    // For a key at /a/b the group "a" is skipped, being the top of the key's own path.
    if (!isAtOrBelow(CleanPath(groupPath), "/" + name)) groups.push_back(name);
  }
  // Stale compares two such lists element by element, so they need a fixed order; directory order
  // could differ between readings.
  std::sort(groups.begin(), groups.end());
  return groups;
}

Result<OthersWatch> OthersWatch::Open(const std::string& root, const std::string& groupPath) {
  OthersWatch w;
  w.root_ = root;
  w.groupPath_ = groupPath;
  Result<std::vector<std::string>> groups = groupsAtTop(root, groupPath);
  if (!groups) return groups.error();
  w.groups_ = std::move(*groups);
  for (const std::string& name : w.groups_) {
    Files files;
    // CPU goes first, so group i has its CPU trigger at index 2i and its I/O trigger at 2i + 1.
    for (const bool cpu : {true, false}) {
      Result<UniqueFd> fd =
          openTrigger(JoinPath(JoinPath(root, name), cpu ? "cpu.pressure" : "io.pressure"),
                      cpu ? kCpuTrigger : kIoTrigger);
      // One refused trigger fails the whole watch; the descriptors opened so far close with w.
      if (!fd) return fd.error();
      (cpu ? files.cpuPressure : files.ioPressure) = fd->get();
      // The trigger owns the descriptor and files only borrows its number, which stays the same
      // when the UniqueFd moves.
      w.triggers_.push_back(Trigger{std::move(*fd), cpu});
    }
    const std::string dir = JoinPath(root, name);
    files.cpuStat.reset(::open(JoinPath(dir, "cpu.stat").c_str(), O_RDONLY | O_CLOEXEC));
    // A failed open is no error here: without io.stat the group's operations stay 0.
    files.ioStat.reset(::open(JoinPath(dir, "io.stat").c_str(), O_RDONLY | O_CLOEXEC));
    w.files_.push_back(std::move(files));
  }
  return w;
}

// The order is that of triggers_, which is what lets IsCpu take a pollfd's index. The descriptors
// are borrowed, so the result must not be used after this object is gone.
std::vector<pollfd> OthersWatch::PollFds() const {
  std::vector<pollfd> fds;
  for (const Trigger& t : triggers_) fds.push_back(pollfd{t.fd.get(), POLLPRI, 0});
  return fds;
}

// Keyed by name, so that sampleBetween can pair two readings. A group left out of either one adds
// nothing to the sample.
std::map<std::string, GroupTotals> OthersWatch::Totals(const std::set<std::string>& disks) const {
  std::map<std::string, GroupTotals> totals;
  for (size_t i = 0; i < files_.size(); ++i) {
    const Files& f = files_[i];
    Result<std::string> cpu = ReadHeld(f.cpuPressure);
    Result<std::string> io = ReadHeld(f.ioPressure);
    Result<std::string> stat = ReadHeld(f.cpuStat.get());
    if (!cpu || !io || !stat) continue;  // the group is gone
    GroupTotals t;
    t.cpuStallUsec = parsePressureTotal(*cpu).value_or(0);
    t.ioStallUsec = parsePressureTotal(*io).value_or(0);
    const std::map<std::string, uint64_t> cpuStat = parseFlatKeyed(*stat);
    if (const auto it = cpuStat.find("usage_usec"); it != cpuStat.end()) t.cpuUseUsec = it->second;
    // io.stat is there only while the root hands the io controller down.
    if (Result<std::string> ios = ReadHeld(f.ioStat.get())) t.ioOps = parseIoOps(*ios, &disks);
    totals.emplace(groups_[i], t);
  }
  return totals;
}

bool OthersWatch::Stale() const {
  Result<std::vector<std::string>> now = groupsAtTop(root_, groupPath_);
  // A top that cannot be listed counts as changed too. Both lists are sorted, so only a group
  // added, removed or renamed makes them differ.
  return !now || *now != groups_;
}

}  // namespace kadence
