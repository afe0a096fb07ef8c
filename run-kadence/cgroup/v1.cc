// The cgroup version 1 layout: its manager, and the layer that finds the hierarchies, opens or
// creates a group, attaches a process and writes and reads back the group's limits.
#include "run-kadence/cgroup/v1.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "run-kadence/log.h"
#include "run-kadence/path.h"
#include "run-kadence/quote.h"
#include "utils/dir.h"
#include "utils/fd.h"
#include "utils/fs.h"
#include "utils/lines.h"
#include "utils/text.h"

namespace kadence {
namespace {

// The longest name of a control file the layer writes.
constexpr char kLongestControlFile[] = "blkio.throttle.write_iops_device";

// The hierarchies the layer knows, in the order they are discovered and walked.
constexpr const char* kHierarchyNames[] = {
    "systemd", "freezer", "pids",   "net_cls", "net_prio", "perf_event", "cpuset",
    "cpu",     "cpuacct", "memory", "blkio",   "rdma",     "devices",    "hugetlb",
};

std::string groupDir(const Hierarchy& h, const std::string& groupPath) {
  return JoinPath(h.dir, groupPath);
}

// mountinfo writes blank, tab, newline and backslash in paths as \ and three octal digits.
std::string unescapeOctal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && octal(s[i + 2]) &&
        octal(s[i + 3])) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

// A failure while reading the named file, in the "read PATH: text" form where it has an errno.
Error readError(const std::string& path, const Error& err) {
  if (err.errnum() != 0) return PathError("read", path, err.errnum());
  return Error::Wrap("read " + path, err);
}

}  // namespace

Result<std::string> parseMountRoot(Reader& mountinfo, const std::string& name) {
  LineReader lines(mountinfo);
  std::string_view line;
  std::vector<std::string_view> fields;
  while (lines.Next(&line)) {
    fields.clear();
    size_t start = 0;
    for (;;) {
      const size_t blank = line.find(' ', start);
      if (blank == std::string_view::npos) {
        fields.push_back(line.substr(start));
        break;
      }
      fields.push_back(line.substr(start, blank - start));
      start = blank + 1;
    }
    if (fields.size() < 10) return Error("mountinfo: bad entry " + Quote(line));
    if (fields[fields.size() - 3] == "cgroup") return ParentPath(unescapeOctal(fields[4]));
  }
  if (lines.err()) return readError(name, *lines.err());
  return Error("cgroups: cgroup mountpoint does not exist");
}

bool parseUserNamespace(Reader& uidMap) {
  LineReader lines(uidMap);
  std::string_view line;
  if (!lines.Next(&line)) return false;
  // Up to three integers; the first one that cannot be read ends the reading, and it and the
  // rest count as 0.
  int64_t v[3] = {0, 0, 0};
  const char* p = line.data();
  const char* const end = line.data() + line.size();
  for (int64_t& value : v) {
    while (p != end && (*p == ' ' || *p == '\t')) ++p;
    if (p != end && *p == '+') ++p;
    int64_t n = 0;
    const auto [next, ec] = std::from_chars(p, end, n);
    if (ec != std::errc()) break;
    value = n;
    p = next;
  }
  return !(v[0] == 0 && v[1] == 0 && v[2] == 4294967295);
}

namespace {

// The directory that holds the cgroup version 1 hierarchies: the parent of the first cgroup
// mount point.
Result<std::string> mountRoot(const std::string& mountinfo) {
  Result<UniqueFd> fd = OpenRead(mountinfo);
  if (!fd) return fd.error();
  FdReader reader(std::move(*fd));
  return parseMountRoot(reader, mountinfo);
}

bool readUserNamespace(const std::string& uidMap) {
  Result<UniqueFd> fd = OpenRead(uidMap);
  if (!fd) return false;
  FdReader reader(std::move(*fd));
  return parseUserNamespace(reader);
}

// The process's own answer cannot change, so it is read once; other files (tests) every time.
bool inUserNamespace(const HostPaths& host) {
  if (host.uidMap == HostPaths().uidMap) {
    static const bool kSelf = readUserNamespace(host.uidMap);
    return kSelf;
  }
  return readUserNamespace(host.uidMap);
}

}  // namespace

// SIZE is decimal digits, then optionally a binary prefix letter (k, m, g, t or p, either case)
// with an optional "i", then optionally "B"; the letters in either case. So 2048kB, 1GB, 64KiB,
// 2048K and 512 all parse.
std::optional<uint64_t> hugePageSize(std::string_view name) {
  constexpr std::string_view kPrefix = "hugepages-";
  if (name.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  const std::string_view size = name.substr(kPrefix.size());
  uint64_t n = 0;
  const auto [next, ec] = std::from_chars(size.data(), size.data() + size.size(), n);
  if (ec != std::errc()) return std::nullopt;
  std::string_view unit = size.substr(static_cast<size_t>(next - size.data()));
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  unsigned shift = 0;
  if (!unit.empty()) {
    const size_t letter = std::string_view("kmgtp").find(lower(unit.front()));
    if (letter != std::string_view::npos) {
      shift = 10 * static_cast<unsigned>(letter + 1);
      unit.remove_prefix(1);
      if (!unit.empty() && lower(unit.front()) == 'i') unit.remove_prefix(1);
    }
  }
  if (!unit.empty() && lower(unit.front()) == 'b') unit.remove_prefix(1);
  if (!unit.empty()) return std::nullopt;
  if (shift > 0 && n > (UINT64_MAX >> shift)) return std::nullopt;
  return n << shift;
}

Status checkGroupLength(std::string_view hierarchyDir, std::string_view groupPath) {
  // The longest name the layer opens in a group is the last throttle file's.
  return checkPathLength("cgroups", hierarchyDir, groupPath, sizeof kLongestControlFile - 1);
}

namespace {

// True when the huge page sizes can be listed, false when the directory does not exist.
Result<bool> hugePagesListed(const std::string& dir) {
  Result<std::optional<std::vector<DirEntry>>> entries = ListDirectory(dir);
  if (!entries) return entries.error();
  if (!*entries) return false;
  for (const DirEntry& e : **entries)
    if (!hugePageSize(e.name)) return Error("hugepages: bad entry " + Quote(e.name));
  return true;
}

// A control file's content; a missing file reads as empty.
Result<std::string> readControlFile(const std::string& path) {
  Result<std::string> data = ReadFile(path);
  if (!data && data.error().errnum() == ENOENT) return std::string();
  return data;
}

bool emptyValue(std::string_view v) {
  while (!v.empty() && v.front() == '\n') v.remove_prefix(1);
  while (!v.empty() && v.back() == '\n') v.remove_suffix(1);
  return v.empty();
}

// A new cpuset group has no CPUs and no memory nodes, and no process can join it until both
// are set; it takes its parent's.
Status copyIfEmpty(const std::string& parent, const std::string& dir) {
  const std::string cpus = JoinPath(dir, "cpuset.cpus");
  const std::string mems = JoinPath(dir, "cpuset.mems");
  Result<std::string> cur = readControlFile(cpus);
  if (!cur) return cur.error();
  Result<std::string> curMems = readControlFile(mems);
  if (!curMems) return curMems.error();
  Result<std::string> parentCpus = readControlFile(JoinPath(parent, "cpuset.cpus"));
  if (!parentCpus) return parentCpus.error();
  Result<std::string> parentMems = readControlFile(JoinPath(parent, "cpuset.mems"));
  if (!parentMems) return parentMems.error();
  // An empty parent has nothing to give, and the kernel may refuse an empty value; the group
  // then stays empty and joining it fails with the kernel's own error.
  if (emptyValue(*cur) && !emptyValue(*parentCpus)) {
    if (Status err = writeControlFile(cpus, *parentCpus)) return err;
  }
  if (emptyValue(*curMems) && !emptyValue(*parentMems)) {
    if (Status err = writeControlFile(mems, *parentMems)) return err;
  }
  return std::nullopt;
}

// Creates the group's directory in the cpuset hierarchy at root, filling every level from
// the top down with its parent's CPUs and memory nodes.
Status prepareCpuset(const std::string& root, const std::string& dir) {
  const std::vector<size_t> ends = PathLevels(dir);
  // The levels below root: root must be one of dir's own levels.
  size_t below = 0;
  while (below < ends.size() && ends[below] < root.size()) ++below;
  if (dir.compare(0, root.size(), root) != 0 || below == ends.size() ||
      ends[below] != root.size() || ++below == ends.size())
    return Error("cpuset: cgroup parent path outside cgroup root");
  for (size_t i = below; i < ends.size(); ++i) {
    const std::string level = dir.substr(0, ends[i]);
    Status err = i == below ? mkdirAll(level) : mkdirLevel(level.c_str());
    if (err) return err;
    if (Status copy = copyIfEmpty(dir.substr(0, ends[i - 1]), level)) return copy;
  }
  if (Status err = mkdirAll(dir)) return err;
  return copyIfEmpty(ParentPath(dir), dir);
}

Status writeThrottles(const std::string& file, const std::vector<throttleEntry>& entries) {
  for (const throttleEntry& e : entries) {
    const std::string data =
        std::to_string(e.major) + ":" + std::to_string(e.minor) + " " + std::to_string(e.rate);
    if (Status err = writeControlFile(file, data)) return err;
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<Hierarchy>> discoverHierarchies(const HostPaths& host) {
  Result<std::string> root = mountRoot(host.mountinfo);
  if (!root) return root.error();
  Result<bool> hugePages = hugePagesListed(host.hugepages);
  if (!hugePages) return hugePages.error();

  std::vector<Hierarchy> found;
  for (const std::string_view name : kHierarchyNames) {
    if (name == "devices" && inUserNamespace(host)) continue;
    if (name == "hugetlb" && !*hugePages) continue;
    std::string dir = JoinPath(*root, name);
    // A link (cpu to a combined cpu,cpuacct directory) counts as present.
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) continue;
    found.push_back(Hierarchy{std::string(name), std::move(dir)});
  }
  return found;
}

Result<GroupHandle> openGroup(const std::string& path, const HostPaths& host) {
  Result<std::string> groupPath = checkGroupPath(path);
  if (!groupPath) return groupPath.error();
  Result<std::vector<Hierarchy>> all = discoverHierarchies(host);
  if (!all) return all.error();

  GroupHandle group{*groupPath, {}, all->size(), {}};
  for (const Hierarchy& h : *all) {
    const std::string dir = groupDir(h, group.path);
    struct stat st;
    if (::lstat(dir.c_str(), &st) == 0) {
      group.hierarchies.push_back(h);
      continue;
    }
    if (errno != ENOENT) return PathError("lstat", dir, errno);
  }
  if (group.hierarchies.empty()) return Error("cgroups: cgroup deleted");
  return group;
}

Result<GroupHandle> createGroup(const std::string& path, const HostPaths& host) {
  Result<std::string> groupPath = checkGroupPath(path);
  if (!groupPath) return groupPath.error();
  Result<std::vector<Hierarchy>> all = discoverHierarchies(host);
  if (!all) return all.error();

  // A path the kernel would refuse somewhere must not leave levels behind elsewhere.
  for (const Hierarchy& h : *all) {
    if (Status err = checkGroupLength(h.dir, *groupPath)) return *err;
  }
  // A hierarchy that refuses the group (read-only, say) does not cost the others theirs.
  GroupHandle group{*groupPath, {}, all->size(), {}};
  for (Hierarchy& h : *all) {
    const std::string dir = groupDir(h, group.path);
    Status err = h.name == "cpuset" ? prepareCpuset(h.dir, dir) : mkdirAll(dir);
    if (err) {
      group.failed.push_back(std::move(*err));
    } else {
      group.hierarchies.push_back(std::move(h));
    }
  }
  if (group.hierarchies.empty()) return std::move(group.failed.front());
  return group;
}

Status attachProcess(GroupHandle& group, int pid) {
  if (pid < 1) return Error("cgroups: pid must be greater than 0");
  const std::string data = std::to_string(pid);
  std::vector<Error> failed;
  std::vector<Hierarchy> joined;
  for (Hierarchy& h : group.hierarchies) {
    if (Status err = writeControlFile(JoinPath(groupDir(h, group.path), "cgroup.procs"), data)) {
      failed.push_back(std::move(*err));
    } else {
      joined.push_back(std::move(h));
    }
  }
  group.hierarchies = std::move(joined);
  return JoinErrors(std::move(failed));
}

namespace {

// What setGroupLimits does in one hierarchy.
Status setHierarchyLimits(const Hierarchy& h, const std::string& dir, const groupLimits& limits) {
  if (h.name == "pids" || h.name == "rdma" || h.name == "devices") return mkdirAll(dir);
  if (h.name == "cpuset") return prepareCpuset(h.dir, dir);
  if (h.name == "cpu") {
    if (Status err = mkdirAll(dir)) return err;
    // The period first: the kernel checks a quota against the period in force.
    if (limits.cpuPeriod) {
      if (Status err = writeControlFile(JoinPath(dir, "cpu.cfs_period_us"),
                                        std::to_string(*limits.cpuPeriod)))
        return err;
    }
    if (limits.cpuQuota) {
      if (Status err =
              writeControlFile(JoinPath(dir, "cpu.cfs_quota_us"), std::to_string(*limits.cpuQuota)))
        return err;
    }
  } else if (h.name == "blkio") {
    if (Status err = mkdirAll(dir)) return err;
    const std::pair<const char*, const std::vector<throttleEntry>*> files[] = {
        {"blkio.throttle.read_bps_device", &limits.readBps},
        {"blkio.throttle.read_iops_device", &limits.readIops},
        {"blkio.throttle.write_bps_device", &limits.writeBps},
        {kLongestControlFile, &limits.writeIops},
    };
    for (const auto& [file, entries] : files) {
      if (Status err = writeThrottles(JoinPath(dir, file), *entries)) return err;
    }
  }
  return std::nullopt;
}

}  // namespace

Status setGroupLimits(const GroupHandle& group, const groupLimits& limits) {
  std::vector<Error> failed;
  for (const Hierarchy& h : group.hierarchies) {
    if (Status err = setHierarchyLimits(h, groupDir(h, group.path), limits))
      failed.push_back(std::move(*err));
  }
  return JoinErrors(std::move(failed));
}

bool Cgroups::Supported() const {
  // The hierarchies' directories first: where they are missing (the nice method's hosts, the
  // unified tree) one stat answers, and /proc/filesystems is not read.
  return controllersSupported({"blkio", "cpu"}) && filesystemSupported("cgroup");
}

Status Cgroups::applyLimits(const CpuIntensity& cpu, const IoIntensity& io) const {
  if (SubsliceKey.empty()) return Error("subslice key is empty");
  const std::string path = SubsliceKey.GroupPath();

  // What failed where, in the order it happened; the run goes on wherever the group is.
  std::vector<Error> failed;
  Result<GroupHandle> group = openGroup(path, host_);
  if (!group) {
    // Why the group could not be opened does not matter: creating it reports what is wrong.
    LogMessage("cgroup not found, creating new");
    group = createGroup(path, host_);
    if (!group) return Error::Wrap("could not create cgroup", group.error());
  } else if (group->hierarchies.size() < group->discovered) {
    // Another run may be creating the group right now, hierarchy by hierarchy; joining only the
    // part it has made so far would leave this run without limits and without an error.
    group = createGroup(path, host_);
    if (!group) return Error::Wrap("could not create cgroup", group.error());
  }
  if (Status err = JoinErrors(std::move(group->failed)))
    failed.push_back(Error::Wrap("could not create cgroup", *err));
  if (Status err = attachProcess(*group, ::getpid())) {
    failed.push_back(Error::Wrap("could not add self to the cgroup", *err));
    // Joined nowhere: no limit of this run would apply to it.
    if (group->hierarchies.empty()) return JoinErrors(std::move(failed));
  }

  groupLimits limits;
  limits.cpuQuota = cpu.quotaUsec(kCpuPeriodUsec);
  limits.cpuPeriod = static_cast<uint64_t>(kCpuPeriodUsec);

  // The process is in the group already, so lsblk runs inside it too.
  Result<std::vector<deviceID>> devices = disks();
  if (!devices) {
    failed.push_back(Error::Wrap("could not get block devices", devices.error()));
    return JoinErrors(std::move(failed));
  }
  limits.readBps = deviceLimits(*devices, static_cast<uint64_t>(io.bytesPerSecond));
  limits.readIops = deviceLimits(*devices, static_cast<uint64_t>(io.opsPerSecond));
  limits.writeBps = limits.readBps;
  limits.writeIops = limits.readIops;

  if (Status err = setGroupLimits(*group, limits))
    failed.push_back(Error::Wrap("could not update limits for cgroup", *err));
  return JoinErrors(std::move(failed));
}

bool Cgroups::controllersSupported(const std::vector<std::string>& names) const {
  for (const std::string& name : names)
    if (!appFs.exists(host_.cgroupRoot + "/" + name)) return false;
  return true;
}

namespace {

// The key's group in the named hierarchy; "no group for key" when it is not there.
Result<std::string> existingGroupDir(const std::vector<Hierarchy>& all, std::string_view name,
                                     const Key& key) {
  for (const Hierarchy& h : all) {
    if (h.name != name) continue;
    const std::string dir = groupDir(h, CleanPath(key.GroupPath()));
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir;
    break;
  }
  return Error("no group for key " + key.expanded());
}

}  // namespace

Status Cgroups::Change(const LevelChange& change) const {
  Result<std::vector<Hierarchy>> all = discoverHierarchies(host_);
  if (!all) return all.error();
  std::vector<std::pair<std::string, std::string>> writes;
  std::vector<std::string> undos;
  if (change.cpu) {
    Result<std::string> dir = existingGroupDir(*all, "cpu", SubsliceKey);
    if (!dir) return dir.error();
    const CpuIntensity& cpu = IntensityOf(*change.cpu).cpu;
    const std::string period = JoinPath(*dir, "cpu.cfs_period_us");
    const std::string quota = JoinPath(*dir, "cpu.cfs_quota_us");
    // The period first: the kernel checks a quota against the period in force.
    writes.emplace_back(period, std::to_string(kCpuPeriodUsec));
    undos.push_back(firstLine(ReadFile(period)));
    writes.emplace_back(quota, std::to_string(cpu.quotaUsec(kCpuPeriodUsec)));
    undos.push_back(firstLine(ReadFile(quota)));
  }
  if (change.io) {
    Result<std::string> dir = existingGroupDir(*all, "blkio", SubsliceKey);
    if (!dir) return dir.error();
    Result<std::vector<deviceID>> devices = disks();
    if (!devices) return Error::Wrap("could not get block devices", devices.error());
    const IoIntensity& io = IntensityOf(*change.io).io;
    const std::pair<const char*, int64_t> files[] = {
        {"blkio.throttle.read_bps_device", io.bytesPerSecond},
        {"blkio.throttle.read_iops_device", io.opsPerSecond},
        {"blkio.throttle.write_bps_device", io.bytesPerSecond},
        {kLongestControlFile, io.opsPerSecond},
    };
    for (const auto& [name, rate] : files) {
      const std::string file = JoinPath(*dir, name);
      Result<std::string> before = ReadFile(file);
      const std::map<std::string, uint64_t> old =
          before ? parseFlatKeyed(*before) : std::map<std::string, uint64_t>();
      for (const deviceID& d : *devices) {
        const std::string dev = DeviceNumber(d);
        const auto it = old.find(dev);
        // A rate of 0 takes a device's rule away.
        writes.emplace_back(file, dev + " " + std::to_string(rate));
        undos.push_back(dev + " " + std::to_string(it == old.end() ? 0 : it->second));
      }
    }
  }
  return writeAllOrNothing(writes, undos);
}

Status Cgroups::Freeze(bool frozen) const {
  Result<std::vector<Hierarchy>> all = discoverHierarchies(host_);
  if (!all) return all.error();
  if (std::none_of(all->begin(), all->end(),
                   [](const Hierarchy& h) { return h.name == "freezer"; }))
    return Error("this host has no freezer hierarchy");
  Result<std::string> dir = existingGroupDir(*all, "freezer", SubsliceKey);
  if (!dir) return dir.error();
  if (frozen) {
    Result<std::string> own = ownGroup("freezer");
    if (own && isAtOrBelow(*own, CleanPath(SubsliceKey.GroupPath())))
      return Error("its group holds this process, which would freeze with it");
  }
  const std::string state = JoinPath(*dir, "freezer.state");
  const std::string want = frozen ? "FROZEN" : "THAWED";
  if (Status err = writeControlFile(state, want, false)) return err;
  Status settled = waitUntil(
      [&]() -> Result<bool> {
        Result<std::string> now = ReadFile(state);
        if (!now) return now.error();
        return firstLine(now) == want;
      },
      kFreezeTimeoutMs, frozen ? "the group did not report frozen" : "the group did not thaw");
  // Never left half frozen: thawed again, the timeout is the error.
  if (settled && frozen) (void)writeControlFile(state, "THAWED", false);
  return settled;
}

Result<bool> Cgroups::Find() {
  Result<std::vector<Hierarchy>> found = discoverHierarchies(host_);
  if (!found) return found.error();
  hierarchies_ = std::move(*found);
  return !hierarchies_.empty();
}

void Cgroups::readLimits(const std::string& path, GroupState* s) const {
  const Hierarchy* cpu = hierarchyNamed("cpu");
  std::optional<int64_t> quota;
  std::optional<uint64_t> period;
  readInto(cpu, path, "cpu.cfs_quota_us", s, [&](std::string_view t) {
    int64_t q = 0;
    t = TrimSpace(t);
    const auto [next, ec] = std::from_chars(t.data(), t.data() + t.size(), q);
    if (ec == std::errc() && next == t.data() + t.size()) quota = q;
  });
  readInto(cpu, path, "cpu.cfs_period_us", s,
           [&](std::string_view t) { period = parseNumber(TrimSpace(t)); });
  if (quota && *quota >= 0 && period && *period > 0)
    s->cpuPercent = static_cast<double>(*quota) * 100 / static_cast<double>(*period);
  readInto(cpu, path, "cpu.stat", s, [&](std::string_view t) {
    const std::map<std::string, uint64_t> stat = parseFlatKeyed(t);
    if (const auto it = stat.find("nr_throttled"); it != stat.end()) s->throttledCount = it->second;
    if (const auto it = stat.find("throttled_time"); it != stat.end())
      s->throttledUsec = it->second / 1000;
  });
  readInto(hierarchyNamed("freezer"), path, "freezer.state", s,
           [&](std::string_view t) { s->paused = TrimSpace(t) != "THAWED"; });
  readInto(hierarchyNamed("cpuacct"), path, "cpuacct.usage", s, [&](std::string_view t) {
    if (const std::optional<uint64_t> ns = parseNumber(TrimSpace(t))) s->cpuUsec = *ns / 1000;
  });

  const Hierarchy* blkio = hierarchyNamed("blkio");
  const std::pair<const char*, std::optional<uint64_t> DiskUse::*> limits[] = {
      {"blkio.throttle.read_bps_device", &DiskUse::readBps},
      {"blkio.throttle.write_bps_device", &DiskUse::writeBps},
      {"blkio.throttle.read_iops_device", &DiskUse::readIops},
      {"blkio.throttle.write_iops_device", &DiskUse::writeIops},
  };
  for (const auto& [file, field] : limits) {
    readInto(blkio, path, file, s, [&, f = field](std::string_view t) {
      for (const auto& [dev, rate] : parseFlatKeyed(t)) s->disks[dev].*f = rate;
    });
  }
  // The recursive counts match cpuacct.usage, which counts the groups below too.
  for (const bool ops : {false, true}) {
    const std::string file = ops ? "blkio.throttle.io_serviced" : "blkio.throttle.io_service_bytes";
    bool found = false;
    readInto(blkio, path, (file + "_recursive").c_str(), s, [&](std::string_view t) {
      found = true;
      parseBlkioStat(t, ops, &s->disks);
    });
    if (!found)
      readInto(blkio, path, file.c_str(), s,
               [&](std::string_view t) { parseBlkioStat(t, ops, &s->disks); });
  }
}

std::vector<throttleEntry> deviceLimits(const std::vector<deviceID>& devices, uint64_t rate) {
  std::vector<throttleEntry> entries;
  entries.reserve(devices.size());
  for (const deviceID& d : devices) entries.push_back({d.Major, d.Minor, rate});
  return entries;
}

void parseBlkioStat(std::string_view text, bool ops, std::map<std::string, DiskUse>* disks) {
  for (const std::string_view line : splitLines(text)) {
    const std::vector<std::string_view> f = SplitFields(line);
    if (f.size() != 3 || (f[1] != "Read" && f[1] != "Write")) continue;
    const std::optional<uint64_t> n = parseNumber(f[2]);
    if (!n) continue;
    DiskUse& d = (*disks)[std::string(f[0])];
    if (f[1] == "Read")
      (ops ? d.readOps : d.readBytes) = *n;
    else
      (ops ? d.writeOps : d.writeBytes) = *n;
  }
}

}  // namespace kadence
