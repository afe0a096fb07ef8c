// The unified cgroup version 2 layout: its manager, and the layer that makes a group with its
// controllers handed down, joins a process to it and writes and reads its limits.
#include "run-kadence/cgroup/v2.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "run-kadence/log.h"
#include "run-kadence/path.h"
#include "run-kadence/whole_disks.h"
#include "run-kadence/yield/loop.h"
#include "run-kadence/yield/marks.h"
#include "utils/fs.h"
#include "utils/lines.h"
#include "utils/text.h"

namespace kadence {
namespace {

// Puts a process under CPU and disk limits by writing control files in the unified cgroup tree,
// and reads such files back for status. A limiting run goes through openUnifiedGroup,
// prepareUnifiedRoot when the group does not yet hand controllers down, completeUnifiedGroup and
// joinUnifiedGroup, and then writes cpu.max before io.max. The order matters: a controller must be
// enabled in a parent before a child can use it, and unapplied relies on the CPU quota going in
// first. Change, Freeze and the yield methods work on a group that exists already and do not make
// one. Writes pass through controlFileError, directly or by way of writeUnified, except those that
// Change hands to writeAllOrNothing.
constexpr char kSubtreeControl[] = "cgroup.subtree_control";
constexpr char kProcs[] = "cgroup.procs";

// Writes the file as the kernel has it. Never created: a control file missing from the tree
// must fail as missing, where creating it would fail with a misleading "permission denied".
Status writeUnified(const std::string& dir, std::string_view file, const std::string& data) {
  if (Status err = writeControlFile(JoinPath(dir, file), data, false))
    return controlFileError(*err, file);
  return std::nullopt;
}

// One level, with the kernel's common refusals named.
Status mkdirUnified(const std::string& dir) {
  if (Status err = mkdirLevel(dir.c_str())) return controlFileError(*err, "");
  return std::nullopt;
}

// Hands kUnifiedControllers down from the group at dir to its children. Enabled already, or by
// a concurrent run while this one tried, is success.
Status enableControllers(const std::string& dir) {
  // The file is read first so that a group already set up costs no write, which could be refused
  // where the read is allowed.
  const std::string file = JoinPath(dir, kSubtreeControl);
  Result<std::string> now = ReadFile(file);
  if (now && listsControllers(*now)) return std::nullopt;
  std::string request;
  // Builds one request for both controllers, "+cpu +io". The kernel applies such a write as a
  // whole, so there is no state with one of them enabled by it and the other refused.
  for (const std::string_view name : kUnifiedControllers)
    request += (request.empty() ? "+" : " +") + std::string(name);
  Status err = writeUnified(dir, kSubtreeControl, request);
  if (!err) return std::nullopt;
  // A failed write is judged by the state it leaves: if both controllers are listed now, another
  // run enabled them and the failure does not matter. Otherwise the error of the write is
  // returned, not that of this second read.
  Result<std::string> after = ReadFile(file);
  if (after && listsControllers(*after)) return std::nullopt;
  return err;
}

}  // namespace

// Compares whole fields, since a substring search would find "cpu" in "cpuset": "cpuset io" gives
// false, "cpuset cpu io memory pids" gives true. Order and further controllers do not matter, and
// an empty list gives false.
bool listsControllers(std::string_view list) {
  const std::vector<std::string_view> fields = SplitFields(list);
  for (const std::string_view name : kUnifiedControllers) {
    bool found = false;
    for (const std::string_view f : fields) found = found || f == name;
    if (!found) return false;
  }
  return true;
}

Status checkUnifiedLength(std::string_view root, std::string_view groupPath) {
  // The longest paths the layer opens: the group's subtree_control and its leaf's procs file.
  const size_t leafProcs = sizeof kUnifiedLeaf - 1 + 1 + sizeof kProcs - 1;
  return checkPathLength("cgroup2", root, groupPath,
                         std::max(sizeof kSubtreeControl - 1, leafProcs));
}

Result<UnifiedGroup> openUnifiedGroup(const std::string& root, const std::string& path) {
  Result<std::string> groupPath = checkGroupPath(path);
  if (!groupPath) return groupPath.error();
  if (Status err = checkUnifiedLength(root, *groupPath)) return *err;
  // The cleaned path is appended to root as it is, so it has to begin with a slash. The two flags
  // start false and are settled by the read below.
  UnifiedGroup group{*groupPath, root + *groupPath};
  Result<std::string> handed = ReadFile(JoinPath(group.dir, kSubtreeControl));
  // ENOENT alone counts as a missing group. Any other failure, such as a refused permission, means
  // that something is there, so the run does not announce a new group; handsDown still stays
  // false, because the list could not be seen.
  group.found = handed || handed.error().errnum() != ENOENT;
  group.handsDown = handed && listsControllers(*handed);
  return group;
}

Status completeUnifiedGroup(const std::string& root, const UnifiedGroup& group) {
  // Controllers are handed down top-down, so a group that hands them on has them in every level
  // above it: a run under a known key needs only its leaf.
  if (!group.handsDown) {
    // Root comes first, then each level is made and enabled before the next one down. A level can
    // enable just what its parent hands it, so going bottom up would fail with ENOENT on the
    // write. For "/Velmora.slice/Scan.slice" the steps are: enable root, make and enable
    // "/Velmora.slice", make and enable "/Velmora.slice/Scan.slice".
    if (Status err = enableControllers(root)) return err;
    for (const size_t end : PathLevels(group.path)) {
      const std::string level = root + group.path.substr(0, end);
      if (Status err = mkdirUnified(level)) return err;
      if (Status err = enableControllers(level)) return err;
    }
  }
  // The leaf gets no controllers to hand down, which is what lets it hold processes. It is made
  // even when handsDown is set, as the group may have been completed by a run that had not reached
  // this step, and an existing leaf is success.
  return mkdirUnified(JoinPath(group.dir, kUnifiedLeaf));
}

Status prepareUnifiedRoot(const std::string& root, bool nest) {
  if (mountedReadOnly(root))
    return Error("the cgroup tree at " + root + " is mounted read-only (a container's view)");
  Result<std::string> handed = ReadFile(JoinPath(root, kSubtreeControl));
  // Two cases need no move: the root hands the controllers down already, or it has no cgroup.type,
  // which marks the real root of the tree. The kernel exempts the real root from the rule against
  // holding processes.
  if ((handed && listsControllers(*handed)) || !appFs.exists(JoinPath(root, "cgroup.type")))
    return std::nullopt;
  // Processes may start while they are moved: a few passes, then the root must be empty.
  const std::string leaf = JoinPath(root, kContainerLeaf);
  for (int pass = 0; pass < 8; ++pass) {
    // The list is read afresh in each pass, because a process not yet moved can fork and its child
    // starts in the root. The first read that finds no pid ends the work with success.
    Result<std::string> procs = ReadFile(JoinPath(root, kProcs));
    if (!procs) return procs.error();
    const std::vector<int> pids = parsePids(*procs);
    if (pids.empty()) return std::nullopt;
    // This comes before the leaf is made, so a refusal leaves the tree unchanged.
    if (!nest) {
      return Error("the container's cgroup root " + root +
                   " holds its processes, and a group handing controllers down may not "
                   "(KADENCE_CONTAINER=nest moves them into a leaf group)");
    }
    if (pass == 0) {
      if (Status err = mkdirUnified(leaf)) return err;
      LogMessage("moving the processes of the container's cgroup root into " + leaf +
                 ", so that it can hand controllers down");
    }
    for (const int pid : pids) {
      Status err = writeUnified(leaf, kProcs, std::to_string(pid));
      // A process that ended meanwhile needs no move.
      if (err && err->errnum() != ESRCH) return err;
    }
  }
  return Error("processes kept starting in the container's cgroup root " + root);
}

Status joinUnifiedGroup(const std::string& dir, int pid) {
  // Zero must not reach the file: the kernel reads "0" in cgroup.procs as the writing process
  // itself, so a wrong pid would move the caller without an error.
  if (pid < 1) return Error("cgroup2: pid must be greater than 0");
  return writeUnified(JoinPath(dir, kUnifiedLeaf), kProcs, std::to_string(pid));
}

Status setCpuMax(const std::string& dir, int64_t quota, int64_t period) {
  return writeUnified(dir, "cpu.max", std::to_string(quota) + " " + std::to_string(period));
}

// Gives reads and writes the same two rates as separate limits, so a disk may reach the rate in
// both directions at once. A failure ends the loop and leaves the devices before it with their new
// limits; Change takes another path where that must be undone. An empty device list writes nothing
// and succeeds.
Status setIoMax(const std::string& dir, const std::vector<deviceID>& devices,
                int64_t bytesPerSecond, int64_t opsPerSecond) {
  const std::string bps = std::to_string(bytesPerSecond);
  const std::string iops = std::to_string(opsPerSecond);
  // The kernel takes one device per write.
  for (const deviceID& d : devices) {
    const std::string line =
        DeviceNumber(d) + " rbps=" + bps + " wbps=" + bps + " riops=" + iops + " wiops=" + iops;
    if (Status err = writeUnified(dir, "io.max", line)) return err;
  }
  return std::nullopt;
}

// Picks the explanation by errno together with the file, because one errno means different things:
// EBUSY on cgroup.subtree_control says that the group holds processes, on cgroup.procs that it
// hands controllers down. mkdirUnified passes an empty name, so just the cases that ignore the
// file can match. An error without a known meaning is returned unchanged.
Error controlFileError(const Error& err, std::string_view file) {
  const int errnum = err.errnum();
  // The text tells which step failed, which the errno alone cannot. ENOENT with "open ..." means
  // that the control file is missing; with "write ..." the file was there and the kernel did not
  // find the requested controller.
  const bool written = err.text().compare(0, 6, "write ") == 0;
  const char* why = nullptr;
  if (errnum == EACCES || errnum == EPERM) {
    why = "changing cgroups needs root";
  } else if (errnum == EOPNOTSUPP) {
    why = "the group is threaded";
  } else if (errnum == EBUSY && file == kSubtreeControl) {
    why = "the group holds processes, and a group handing controllers down may not";
  } else if (errnum == EBUSY && file == kProcs) {
    why = "the group hands controllers down, and may hold no processes";
  } else if (errnum == ENOENT && written && file == kSubtreeControl) {
    why = "a controller the parent group does not offer";
  } else if (errnum == ENODEV && file == "io.max") {
    why = "not a whole disk";
  }
  if (why == nullptr) return err;
  // The errno is carried over so that callers can still act on it after the text has grown.
  return Error(err.text() + " (" + why + ")", ErrorKind::kSystem, errnum);
}

bool Cgroup2::Supported() const {
  // A directory of that name on another file system (the tmpfs of version 1 hierarchies) is not
  // the unified tree. One statfs first: on the hosts of the nice method it answers alone, where
  // /proc/filesystems would be read a second time.
  if (!isUnifiedMount(host_.cgroupRoot)) return false;
  if (!filesystemSupported("cgroup2")) return false;
  Result<std::string> controllers =
      appFs.readFile(JoinPath(host_.cgroupRoot, "cgroup.controllers"));
  // Both controllers must be offered at the root, as no group below can get one that is missing
  // there. A file that cannot be read counts as no support.
  return controllers && listsControllers(*controllers);
}

// Failures are not rolled back: an error after the join leaves this process in the leaf, and one
// from io.max leaves the new quota in cpu.max. The caller can ask unapplied what is in force.
Status Cgroup2::applyLimits(const CpuIntensity& cpu, const IoIntensity& io) const {
  if (SubsliceKey.empty()) return Error("subslice key is empty");
  Result<UnifiedGroup> group = openUnifiedGroup(host_.cgroupRoot, SubsliceKey.GroupPath());
  if (!group) return Error::Wrap("could not create cgroup", group.error());
  // A container's view that cannot take the group is told before anything is made.
  if (!group->handsDown) {
    if (Status err = prepareUnifiedRoot(host_.cgroupRoot, host_.nestContainer))
      return Error::Wrap("could not create cgroup", *err);
  }
  if (!group->found) LogMessage("cgroup not found, creating new");
  if (Status err = completeUnifiedGroup(host_.cgroupRoot, *group))
    return Error::Wrap("could not create cgroup", *err);
  if (Status err = joinUnifiedGroup(group->dir, ::getpid()))
    return Error::Wrap("could not add self to the cgroup", *err);

  // The disks are listed before either limit is written, so a failure here leaves cpu.max as it
  // was.
  Result<std::vector<deviceID>> devices = disks();
  if (!devices) return Error::Wrap("could not get block devices", devices.error());

  // The quota goes to the key's group and not to the leaf, so runs under the same key share it.
  // Level 3, for example, writes "48000 100000", which is 48% of one CPU.
  if (Status err = setCpuMax(group->dir, cpu.quotaUsec(kCpuPeriodUsec), kCpuPeriodUsec))
    return Error::Wrap("could not update limits for cgroup", *err);
  if (Status err = setIoMax(group->dir, *devices, io.bytesPerSecond, io.opsPerSecond))
    return Error::Wrap("could not update limits for cgroup", *err);
  return std::nullopt;
}

// Works out afterwards what a failed run left in force, from the files and not from remembered
// steps. The second value is true on each path: the I/O rules are the last write, so they cannot
// be taken as complete after a failure.
Unapplied Cgroup2::unapplied(const CpuIntensity& cpu) const {
  if (SubsliceKey.empty()) return {true, true};
  const std::string group = SubsliceKey.GroupPath();
  Result<std::string> own = ownGroup("");
  // Limits in a group bind just its members, so outside the key's group neither is in force,
  // whatever cpu.max says. At or below is tested because the run sits in the leaf, one level under
  // the group.
  if (!own || !isAtOrBelow(*own, group)) return {true, true};
  const std::string quota =
      std::to_string(cpu.quotaUsec(kCpuPeriodUsec)) + " " + std::to_string(kCpuPeriodUsec);
  // The line is compared as text with what setCpuMax would write, for example "48000 100000".
  // Another quota, "max" or an unreadable file thus counts as not applied.
  return {firstLine(ReadFile(host_.cgroupRoot + group + "/cpu.max")) != quota, true};
}

Result<std::string> existingUnifiedGroup(const std::string& root, const std::string& groupPath,
                                         const Key& key) {
  const std::string dir = root + CleanPath(groupPath);
  struct stat st;
  // A failed stat of whatever cause, or something there that is not a directory, gives the same
  // "no group" error.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir;
  return Error("no group for key " + key.expanded());
}

Status refuseOwnGroup(const std::string& groupPath) {
  Result<std::string> own = ownGroup("");
  // Freezing reaches the groups below as well, so a process in the leaf would be caught too, and
  // it could then not finish waiting or thaw the group.
  if (own && isAtOrBelow(*own, CleanPath(groupPath)))
    return Error("its group holds this process, which would freeze with it");
  return std::nullopt;
}

namespace {

// The parameters run read bytes, read operations, write bytes, write operations, while the line
// puts both byte rates first; swapping two arguments would still compile. An absent value becomes
// "max", which lifts that limit, so a disk without earlier limits is restored by "rbps=max
// wbps=max riops=max wiops=max".
std::string ioMaxLine(const std::string& dev, const std::optional<uint64_t>& bps,
                      const std::optional<uint64_t>& iops, const std::optional<uint64_t>& wbps,
                      const std::optional<uint64_t>& wiops) {
  const auto v = [](const std::optional<uint64_t>& n) {
    return n ? std::to_string(*n) : std::string("max");
  };
  return dev + " rbps=" + v(bps) + " wbps=" + v(wbps) + " riops=" + v(iops) + " wiops=" + v(wiops);
}

}  // namespace

Status Cgroup2::Change(const LevelChange& change) const {
  Result<std::string> dir =
      existingUnifiedGroup(host_.cgroupRoot, SubsliceKey.GroupPath(), SubsliceKey);
  if (!dir) return dir.error();
  // The two lists run in parallel: undos[i] is the text that restores the file of writes[i]. An
  // entry added to one needs its partner in the other. Nothing is written while they are built, so
  // an error on the way leaves the group untouched.
  std::vector<std::pair<std::string, std::string>> writes;
  std::vector<std::string> undos;
  if (const std::optional<CpuIntensity> cpu = change.CpuLimit()) {
    const std::string file = JoinPath(*dir, "cpu.max");
    const int64_t quota = cpu->quotaUsec(kCpuPeriodUsec);
    writes.emplace_back(file, std::to_string(quota) + " " + std::to_string(kCpuPeriodUsec));
    // The present line is kept before the change, so with "20000 100000" in the file a refused I/O
    // rule later puts the 20% quota back.
    undos.push_back(firstLine(ReadFile(file)));
  }
  if (const std::optional<IoIntensity> io = change.IoLimit()) {
    Result<std::vector<deviceID>> devices = disks();
    if (!devices) return Error::Wrap("could not get block devices", devices.error());
    const auto bps = static_cast<uint64_t>(io->bytesPerSecond);
    const auto iops = static_cast<uint64_t>(io->opsPerSecond);
    const std::string file = JoinPath(*dir, "io.max");
    Result<std::string> before = ReadFile(file);
    const auto old = before
                         ? parseNestedKeyed(*before)
                         : std::map<std::string, std::map<std::string, std::optional<uint64_t>>>();
    for (const deviceID& d : *devices) {
      const std::string dev = DeviceNumber(d);
      writes.emplace_back(file, ioMaxLine(dev, bps, iops, bps, iops));
      std::map<std::string, std::optional<uint64_t>> was;
      if (const auto it = old.find(dev); it != old.end()) was = it->second;
      // Indexing the map adds an empty value for a key it lacks, which ioMaxLine turns into "max".
      // A disk that io.max did not list is thereby restored to no limit.
      undos.push_back(ioMaxLine(dev, was["rbps"], was["riops"], was["wbps"], was["wiops"]));
    }
  }
  if (Status err = writeAllOrNothing(writes, undos)) return err;
  // Reached once the limits are in. It passes the levels alone, not raw shares or rates, so a step
  // of the yield loop, which sets cpuPercent and ioRates, leaves the ceiling alone. With a ceiling
  // of 7 and 7, a change to CPU level 3 with I/O unchanged makes it 3 and 7.
  return MoveCeiling(*dir, change.cpu, change.io);
}

std::optional<DetachedStart> Cgroup2::PrepareYield() const {
  const std::optional<std::string> path = GroupOf(SubsliceKey);
  // A missing group is no error at this point; Yield looks it up again and reports it.
  if (!path) return std::nullopt;
  return StartYieldLoopEarly(host_.cgroupRoot + *path, SubsliceKey.expanded());
}

Status Cgroup2::Yield(Level cpu, Level io, const std::string& origin,
                      std::optional<DetachedStart> early) const {
  const std::optional<std::string> path = GroupOf(SubsliceKey);
  if (!path) return Error("no group for key " + SubsliceKey.expanded());
  return StartYieldLoop(host_.cgroupRoot + *path, cpu, io, SubsliceKey.expanded(), origin,
                        std::move(early));
}

Result<std::vector<deviceID>> Cgroup2::disks() const {
  return WholeDisks({host_.sys, host_.proc, host_.dev});
}

Status Cgroup2::Freeze(bool frozen) const {
  Result<std::string> dir =
      existingUnifiedGroup(host_.cgroupRoot, SubsliceKey.GroupPath(), SubsliceKey);
  if (!dir) return dir.error();
  // Thawing skips this check, as it cannot stop the caller.
  if (frozen) {
    if (Status err = refuseOwnGroup(SubsliceKey.GroupPath())) return err;
  }
  // The write just requests the change. The kernel stops the tasks in its own time and then
  // reports it in cgroup.events, which is why the method waits for that file and does not read
  // this one back.
  if (Status err = writeUnified(*dir, "cgroup.freeze", frozen ? "1" : "0")) return err;
  const std::string events = JoinPath(*dir, "cgroup.events");
  const std::string want = frozen ? "frozen 1" : "frozen 0";
  Status settled = waitUntil(
      [&]() -> Result<bool> {
        Result<std::string> now = ReadFile(events);
        if (!now) return now.error();
        for (const std::string_view line : splitLines(*now))
          if (TrimSpace(line) == want) return true;
        return false;
      },
      kFreezeTimeoutMs, frozen ? "the group did not report frozen" : "the group did not thaw");
  // Never left half frozen: thawed again, the timeout is the error.
  if (settled && frozen) (void)writeUnified(*dir, "cgroup.freeze", "0");
  return settled;
}

// Asks for less than Supported: the mount is enough, and the controllers are not checked. The
// entry stored here is the one readLimits reads from, so Find has to come first.
Result<bool> Cgroup2::Find() {
  if (!isUnifiedMount(host_.cgroupRoot)) return false;
  hierarchies_ = {Hierarchy{"unified", host_.cgroupRoot}};
  return true;
}

void Cgroup2::readLimits(const std::string& path, GroupState* s) const {
  const Hierarchy* h = hierarchies_.empty() ? nullptr : &hierarchies_.front();
  if (h != nullptr) s->yield = ReadYieldState(h->dir + path);
  readInto(h, path, "cpu.max", s, [&](std::string_view t) { s->cpuPercent = parseCpuMax(t); });
  readInto(h, path, "cgroup.events", s, [&](std::string_view t) {
    const std::map<std::string, uint64_t> events = parseFlatKeyed(t);
    // Taken from the reported state, not from the request in cgroup.freeze, so a group still on
    // its way to frozen is not shown as paused. A missing key leaves the field as it was.
    if (const auto it = events.find("frozen"); it != events.end()) s->paused = it->second != 0;
  });
  readInto(h, path, "cpu.stat", s, [&](std::string_view t) {
    const std::map<std::string, uint64_t> stat = parseFlatKeyed(t);
    if (const auto it = stat.find("usage_usec"); it != stat.end()) s->cpuUsec = it->second;
    if (const auto it = stat.find("throttled_usec"); it != stat.end())
      s->throttledUsec = it->second;
    if (const auto it = stat.find("nr_throttled"); it != stat.end()) s->throttledCount = it->second;
  });
  using Field = std::optional<uint64_t> DiskUse::*;
  // Copies the values named in the table into the matching DiskUse members and ignores other keys,
  // such as the discard counters of io.stat. Entries are keyed by "MAJ:MIN", so the limits from
  // io.max and the counters from io.stat meet in one record per disk.
  const auto fill = [&](std::string_view t, const std::map<std::string_view, Field>& fields) {
    for (const auto& [dev, values] : parseNestedKeyed(t)) {
      DiskUse& d = s->disks[dev];
      for (const auto& [key, value] : values)
        if (const auto f = fields.find(key); f != fields.end()) d.*(f->second) = value;
    }
  };
  readInto(h, path, "io.max", s, [&](std::string_view t) {
    fill(t, {{"rbps", &DiskUse::readBps},
             {"wbps", &DiskUse::writeBps},
             {"riops", &DiskUse::readIops},
             {"wiops", &DiskUse::writeIops}});
  });
  // Tells an io.stat that was read from one that was not. Without it, counters that are unknown
  // would be shown as zero.
  bool ioStat = false;
  readInto(h, path, "io.stat", s, [&](std::string_view t) {
    ioStat = true;
    fill(t, {{"rbytes", &DiskUse::readBytes},
             {"wbytes", &DiskUse::writeBytes},
             {"rios", &DiskUse::readOps},
             {"wios", &DiskUse::writeOps}});
  });
  // io.stat lists only the disks the group has used: any other has done nothing yet.
  if (ioStat) {
    for (auto& [dev, d] : s->disks)
      for (std::optional<uint64_t>* v : {&d.readBytes, &d.writeBytes, &d.readOps, &d.writeOps})
        if (!*v) *v = 0;
  }
}

// Turns "254:0 rbps=2097152 wbps=max" into an entry "254:0" with rbps 2097152 and wbps present but
// empty. A key that is absent from the map was not in the text. Blank lines and fields without "="
// are skipped, and if a device or key repeats, the later value wins.
std::map<std::string, std::map<std::string, std::optional<uint64_t>>> parseNestedKeyed(
    std::string_view text) {
  std::map<std::string, std::map<std::string, std::optional<uint64_t>>> out;
  for (const std::string_view line : splitLines(text)) {
    const std::vector<std::string_view> f = SplitFields(line);
    if (f.empty()) continue;
    auto& values = out[std::string(f[0])];
    for (size_t i = 1; i < f.size(); ++i) {
      const size_t eq = f[i].find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view value = f[i].substr(eq + 1);
      values[std::string(f[i].substr(0, eq))] = value == "max" ? std::nullopt : parseNumber(value);
    }
  }
  return out;
}

// "48000 100000" gives 48 and "200000 100000" gives 200, two full CPUs. "max 100000" gives none
// because "max" is not a number, and a period of zero is turned away before the division.
std::optional<double> parseCpuMax(std::string_view text) {
  const std::vector<std::string_view> f = SplitFields(text);
  if (f.size() != 2) return std::nullopt;
  const std::optional<uint64_t> quota = parseNumber(f[0]);
  const std::optional<uint64_t> period = parseNumber(f[1]);
  if (!quota || !period || *period == 0) return std::nullopt;
  return static_cast<double>(*quota) * 100 / static_cast<double>(*period);
}

}  // namespace kadence
