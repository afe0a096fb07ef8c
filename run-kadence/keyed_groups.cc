// The keyed groups below the base slice, on every cgroup layout: finding them, reading what they
// hold, limit and use, and removing an empty one.
#include "run-kadence/keyed_groups.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <set>
#include <utility>

#include "run-kadence/path.h"
#include "utils/dir.h"
#include "utils/fd.h"
#include "utils/lines.h"
#include "utils/text.h"

namespace kadence {
namespace {

// Turns each cgroup layout into a GroupTree and works on keyed groups through it. FindGroupTrees
// supplies the trees, ListGroups walks one for group paths, and ReadGroup and RemoveGroup take
// such a path. Group paths are relative to a hierarchy's mount and get joined to its directory at
// each access. On v1 one group is spread over several hierarchies whose findings are merged; the
// two v2 kinds share one mount and one reader. A missing control file means an absent value, while
// other read failures are returned or kept in GroupState::errors.
constexpr long kCgroup2Magic = 0x63677270;  // statfs f_type of a cgroup2 mount
// systemd names the slice of each level after all the levels above it, dash-separated.
constexpr char kSystemdBase[] = "/Velmora.slice/Velmora-Scan.slice";
constexpr char kSystemdPrefix[] = "Velmora-Scan";
constexpr std::string_view kSliceSuffix = ".slice";

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The parts are views into s and must not outlive it. Empty parts are kept: "a\n" gives "a" and
// "", and an empty input gives one empty part, so the line parsers skip lines with too few fields.
std::vector<std::string_view> splitOn(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t end = s.find(sep, start);
    parts.push_back(s.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// The whole string must be one number in range: "max", "", "-1", "12\n" and a value beyond 64 bits
// all give none. Callers therefore trim or split the text first.
std::optional<uint64_t> parseNumber(std::string_view s) {
  uint64_t n = 0;
  const auto [next, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || next != s.data() + s.size()) return std::nullopt;
  return n;
}

// A control file's text; none when it does not exist (a controller the group lacks).
Result<std::optional<std::string>> readOptional(const std::string& path) {
  Result<std::string> data = ReadFile(path);
  if (data) return std::optional<std::string>(std::move(*data));
  // Only ENOENT counts as absence; any other failure stays an error so that it is not mistaken for
  // a missing controller.
  if (data.error().errnum() == ENOENT) return std::optional<std::string>();
  return data.error();
}

// The names of the directories inside dir; none when dir does not exist.
Result<std::vector<std::string>> subdirectories(const std::string& dir) {
  Result<std::optional<std::vector<DirEntry>>> entries = ListDirectory(dir);
  if (!entries) return entries.error();
  std::vector<std::string> names;
  if (!*entries) return names;
  for (DirEntry& e : **entries)
    if (e.isDir) names.push_back(std::move(e.name));
  return names;
}

// Adds the groups strictly below groupPath, not groupPath itself. The root stays fixed through the
// recursion while child paths remain relative to it, so the same group found in several
// hierarchies falls together in the set. On an error, paths found so far stay in *out.
Status walk(const std::string& root, const std::string& groupPath, std::set<std::string>* out) {
  Result<std::vector<std::string>> names = subdirectories(JoinPath(root, groupPath));
  if (!names) return names.error();
  for (const std::string& name : *names) {
    const std::string child = JoinPath(groupPath, name);
    out->insert(child);
    if (Status err = walk(root, child, out)) return err;
  }
  return std::nullopt;
}

// The pointer refers into tree.hierarchies and is valid only while that vector is unchanged. Null
// is an accepted result: readInto treats it like a missing file.
const Hierarchy* hierarchyNamed(const GroupTree& tree, std::string_view name) {
  for (const Hierarchy& h : tree.hierarchies)
    if (h.name == name) return &h;
  return nullptr;
}

// Reads one control file of the group into *state through parse; a missing file or hierarchy is
// no error.
template <typename F>
void readInto(const Hierarchy* h, const std::string& path, const char* file, GroupState* state,
              F parse) {
  if (h == nullptr) return;
  Result<std::optional<std::string>> text = readOptional(JoinPath(JoinPath(h->dir, path), file));
  if (!text) {
    state->errors.push_back(text.error());
    return;
  }
  if (*text) parse(**text);
}

void readV1(const GroupTree& tree, const std::string& path, GroupState* s) {
  const Hierarchy* cpu = hierarchyNamed(tree, "cpu");
  std::optional<int64_t> quota;
  std::optional<uint64_t> period;
  // Parsed as signed because v1 writes -1 for no limit, which parseNumber would reject.
  readInto(cpu, path, "cpu.cfs_quota_us", s, [&](std::string_view t) {
    int64_t q = 0;
    t = TrimSpace(t);
    const auto [next, ec] = std::from_chars(t.data(), t.data() + t.size(), q);
    if (ec == std::errc() && next == t.data() + t.size()) quota = q;
  });
  readInto(cpu, path, "cpu.cfs_period_us", s,
           [&](std::string_view t) { period = parseNumber(TrimSpace(t)); });
  // The percentage needs both files: quota 150000 over period 100000 gives 150, one and a half
  // CPUs. A quota of -1 or a zero period leaves the limit as none.
  if (quota && *quota >= 0 && period && *period > 0)
    s->cpuPercent = static_cast<double>(*quota) * 100 / static_cast<double>(*period);
  readInto(cpu, path, "cpu.stat", s, [&](std::string_view t) {
    const std::map<std::string, uint64_t> stat = parseFlatKeyed(t);
    if (const auto it = stat.find("nr_throttled"); it != stat.end()) s->throttledCount = it->second;
    // v1 counts this in nanoseconds and GroupState holds microseconds; the integer division drops
    // the rest, so 2500 becomes 2.
    if (const auto it = stat.find("throttled_time"); it != stat.end())
      s->throttledUsec = it->second / 1000;
  });
  readInto(hierarchyNamed(tree, "cpuacct"), path, "cpuacct.usage", s, [&](std::string_view t) {
    if (const std::optional<uint64_t> ns = parseNumber(TrimSpace(t))) s->cpuUsec = *ns / 1000;
  });

  const Hierarchy* blkio = hierarchyNamed(tree, "blkio");
  // Pairs each throttle file with the DiskUse member it fills, so one loop serves all four.
  const std::pair<const char*, std::optional<uint64_t> DiskUse::*> limits[] = {
      {"blkio.throttle.read_bps_device", &DiskUse::readBps},
      {"blkio.throttle.write_bps_device", &DiskUse::writeBps},
      {"blkio.throttle.read_iops_device", &DiskUse::readIops},
      {"blkio.throttle.write_iops_device", &DiskUse::writeIops},
  };
  for (const auto& [file, field] : limits) {
    // The init-capture f = field is needed because a C++17 lambda cannot capture a structured
    // binding directly.
    readInto(blkio, path, file, s, [&, f = field](std::string_view t) {
      for (const auto& [dev, rate] : parseFlatKeyed(t)) s->disks[dev].*f = rate;
    });
  }
  // The recursive counts match cpuacct.usage, which counts the groups below too.
  for (const bool ops : {false, true}) {
    const std::string file = ops ? "blkio.throttle.io_serviced" : "blkio.throttle.io_service_bytes";
    // Set only when the recursive file was read, even if it was empty. If it is missing or
    // unreadable, the plain file is read instead, which counts the group's own operations without
    // those of groups below.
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

void readV2(const GroupTree& tree, const std::string& path, GroupState* s) {
  const Hierarchy* h = tree.hierarchies.empty() ? nullptr : &tree.hierarchies.front();
  readInto(h, path, "cpu.max", s, [&](std::string_view t) { s->cpuPercent = parseCpuMax(t); });
  // Unlike v1's times, these are already in microseconds, so no division is needed.
  readInto(h, path, "cpu.stat", s, [&](std::string_view t) {
    const std::map<std::string, uint64_t> stat = parseFlatKeyed(t);
    if (const auto it = stat.find("usage_usec"); it != stat.end()) s->cpuUsec = it->second;
    if (const auto it = stat.find("throttled_usec"); it != stat.end())
      s->throttledUsec = it->second;
    if (const auto it = stat.find("nr_throttled"); it != stat.end()) s->throttledCount = it->second;
  });
  using Field = std::optional<uint64_t> DiskUse::*;
  // Copies the listed keys of each device line into its DiskUse and ignores the others. For "8:0
  // rbps=1048576 wbps=max", disk 8:0 gets readBps 1048576 and writeBps none. Entries are created
  // on first mention, so io.max and io.stat add to the same disk.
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
  // Tells a missing io.stat from an empty one: without the file, usage stays unknown; with it, a
  // disk known only from io.max gets zeros.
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

// rmdir does not recurse, and the kernel refuses to remove a cgroup that still has child groups or
// live processes, so a group in use survives the call.
int rmdirErrno(const std::string& dir) { return ::rmdir(dir.c_str()) == 0 ? 0 : errno; }

}  // namespace

// RemoveGroup calls through this variable, so a replacement takes effect for every hierarchy it
// visits.
std::function<int(const std::string& dir)> removeGroupDir = rmdirErrno;

std::string_view GroupTree::method() const { return kind == TreeKind::kV1 ? "cgroups" : "cgroup2"; }

// The tool's own trees append the key as it stands; only the systemd tree checks its bytes. There
// "on.slice/demand.slice" becomes the base plus
// "/Velmora-Scan-on.slice/Velmora-Scan-on-demand.slice".
std::optional<std::string> GroupTree::groupOf(const std::string& expandedKey) const {
  if (expandedKey.empty()) return base;
  if (kind != TreeKind::kSystemd) return JoinPath(base, expandedKey);
  // Each level is a slice named after the levels above it. Bytes that systemd would escape in a
  // unit name make a name this tree cannot be searched for here.
  std::string path = base;
  std::string name = kSystemdPrefix;
  for (const std::string_view element : splitOn(expandedKey, '/')) {
    // An element holding "/" is also cut here: "a/b.slice" yields "a", which lacks the suffix, so
    // the key has no group in this tree.
    if (!endsWith(element, kSliceSuffix)) return std::nullopt;
    const std::string_view level = element.substr(0, element.size() - kSliceSuffix.size());
    if (level.empty() || level.front() == '.') return std::nullopt;
    // A dash is refused too, since inside an element it would be escaped rather than separate
    // levels.
    for (const char c : level) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == ':' || c == '_' || c == '.';
      if (!plain) return std::nullopt;
    }
    name += '-';
    name += level;
    path += '/';
    path += name;
    path += kSliceSuffix;
  }
  return path;
}

// Judges the name alone; ListGroups also checks the parent. v1 has no leaves.
bool GroupTree::isLeaf(std::string_view name) const {
  if (kind == TreeKind::kV2) return name == "run";
  if (kind == TreeKind::kSystemd) return endsWith(name, ".scope");
  return false;
}

// Both trees share the mount and differ in base and naming. Nothing is checked here: either base
// may not exist, and listing it then gives no groups.
std::vector<GroupTree> v2Trees(const std::string& root) {
  const std::vector<Hierarchy> mount = {Hierarchy{"unified", root}};
  return {GroupTree{TreeKind::kV2, mount, kBaseSlice},
          GroupTree{TreeKind::kSystemd, mount, kSystemdBase}};
}

Result<std::vector<GroupTree>> FindGroupTrees(const HostPaths& host,
                                              const std::string& cgroupRoot) {
  std::vector<GroupTree> trees;
  Result<std::vector<Hierarchy>> v1 = discoverHierarchies(host);
  // A host can mount v1 hierarchies and cgroup2 side by side, so finding v1 does not end the
  // search.
  if (v1 && !v1->empty()) trees.push_back(GroupTree{TreeKind::kV1, std::move(*v1), kBaseSlice});
  struct statfs fs;
  // The file system type separates a cgroup2 mount from an ordinary directory or a tmpfs holding
  // v1 mounts. A failed statfs simply adds no tree.
  if (::statfs(cgroupRoot.c_str(), &fs) == 0 && fs.f_type == kCgroup2Magic) {
    for (GroupTree& t : v2Trees(cgroupRoot)) trees.push_back(std::move(t));
  }
  // Without any cgroup mount there is nothing to show; a file that could not be read is worth
  // telling.
  if (trees.empty() && !v1 && v1.error().errnum() != 0) return v1.error();
  return trees;
}

Result<std::vector<GroupDir>> ListGroups(const GroupTree& tree, const std::string& expandedKey) {
  std::vector<GroupDir> dirs;
  const std::optional<std::string> start = tree.groupOf(expandedKey);
  // A key this tree cannot name has no groups here, which is an empty list and not an error.
  if (!start) return dirs;
  Result<std::string> top = checkGroupPath(*start, tree.base);
  if (!top) return top.error();
  std::set<std::string> paths;
  // Needed because walk reports nothing both for a missing directory and for one without children.
  // Existing in one hierarchy is enough.
  bool topExists = false;
  for (const Hierarchy& h : tree.hierarchies) {
    struct stat st;
    if (::stat(JoinPath(h.dir, *top).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) topExists = true;
    if (Status err = walk(h.dir, *top, &paths)) return *err;
  }
  // The base is left out because it is not a keyed group and must not be offered as one.
  if (*top != tree.base && topExists) paths.insert(*top);
  // The set is sorted and a parent's path is a prefix of its children's, so parents come first.
  for (const std::string& p : paths) {
    const std::string_view name = LastElement(p);
    GroupDir d{p, endsWith(name, kSliceSuffix), false};
    // The parent must be a slice as well: on v2 "on.slice/run" is a leaf, but a "run" inside that
    // "run" is not.
    d.leaf = tree.isLeaf(name) && endsWith(ParentPath(p), kSliceSuffix);
    dirs.push_back(std::move(d));
  }
  return dirs;
}

Result<std::vector<int>> GroupProcesses(const GroupTree& tree, const std::string& path) {
  // A process appears in several v1 hierarchies; the set keeps each pid once and in ascending
  // order.
  std::set<int> pids;
  for (const Hierarchy& h : tree.hierarchies) {
    const std::string dir = JoinPath(h.dir, path);
    std::vector<std::string> dirs = {dir};
    // On cgroup2 a run's processes sit in a leaf one level down, so those leaves are read along
    // with the group. Keyed groups further below are not included.
    if (tree.kind != TreeKind::kV1) {
      Result<std::vector<std::string>> children = subdirectories(dir);
      if (!children) return children.error();
      for (const std::string& c : *children)
        if (tree.isLeaf(c)) dirs.push_back(JoinPath(dir, c));
    }
    for (const std::string& d : dirs) {
      Result<std::optional<std::string>> procs = readOptional(JoinPath(d, "cgroup.procs"));
      if (!procs) return procs.error();
      if (*procs)
        for (const int pid : parsePids(**procs)) pids.insert(pid);
    }
  }
  return std::vector<int>(pids.begin(), pids.end());
}

GroupState ReadGroup(const GroupTree& tree, const std::string& path) {
  GroupState s;
  s.path = path;
  Result<std::vector<int>> pids = GroupProcesses(tree, path);
  // A failure to list processes is noted without giving up: limits and usage are still read.
  if (pids)
    s.pids = std::move(*pids);
  else
    s.errors.push_back(pids.error());
  if (tree.kind == TreeKind::kV1)
    readV1(tree, path, &s);
  else
    readV2(tree, path, &s);
  return s;
}

Status RemoveGroup(const GroupTree& tree, const std::string& path) {
  Result<std::string> checked = checkGroupPath(path, tree.base);
  if (!checked) return checked.error();
  // Compares the path returned by checkGroupPath, the same one used for the removal below.
  if (*checked == tree.base) return Error("cgroups: the base slice itself is never removed");
  for (const Hierarchy& h : tree.hierarchies) {
    const std::string dir = JoinPath(h.dir, *checked);
    const int err = removeGroupDir(dir);
    // Stops at the first failure, so directories removed from earlier hierarchies stay removed.
    // Because ENOENT passes, a later call can skip those and go on.
    if (err != 0 && err != ENOENT) return PathError("rmdir", dir, err);
  }
  return std::nullopt;
}

void parseBlkioStat(std::string_view text, bool ops, std::map<std::string, DiskUse>* disks) {
  for (const std::string_view line : splitOn(text, '\n')) {
    const std::vector<std::string_view> f = SplitFields(line);
    // Keeps "8:0 Read 4096" and drops lines such as "8:0 Sync 4096" or the two-field "Total 4096",
    // which would count the same traffic again.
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

// Lines without exactly two fields or with a bad number are skipped, and a repeated key keeps its
// last value. Keys are copied, so the result may outlive text.
std::map<std::string, uint64_t> parseFlatKeyed(std::string_view text) {
  std::map<std::string, uint64_t> out;
  for (const std::string_view line : splitOn(text, '\n')) {
    const std::vector<std::string_view> f = SplitFields(line);
    if (f.size() != 2) continue;
    if (const std::optional<uint64_t> n = parseNumber(f[1])) out[std::string(f[0])] = *n;
  }
  return out;
}

std::map<std::string, std::map<std::string, std::optional<uint64_t>>> parseNestedKeyed(
    std::string_view text) {
  std::map<std::string, std::map<std::string, std::optional<uint64_t>>> out;
  for (const std::string_view line : splitOn(text, '\n')) {
    const std::vector<std::string_view> f = SplitFields(line);
    if (f.empty()) continue;
    // Creates the device's entry even when no key=value pair follows it.
    auto& values = out[std::string(f[0])];
    for (size_t i = 1; i < f.size(); ++i) {
      const size_t eq = f[i].find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view value = f[i].substr(eq + 1);
      // A malformed number also becomes none, so callers cannot tell it from "max".
      values[std::string(f[i].substr(0, eq))] = value == "max" ? std::nullopt : parseNumber(value);
    }
  }
  return out;
}

// "50000 100000" gives 50. "max 100000" gives none because "max" is not a number, and a zero
// period is refused before the division.
std::optional<double> parseCpuMax(std::string_view text) {
  const std::vector<std::string_view> f = SplitFields(text);
  if (f.size() != 2) return std::nullopt;
  const std::optional<uint64_t> quota = parseNumber(f[0]);
  const std::optional<uint64_t> period = parseNumber(f[1]);
  if (!quota || !period || *period == 0) return std::nullopt;
  return static_cast<double>(*quota) * 100 / static_cast<double>(*period);
}

std::vector<int> parsePids(std::string_view text) {
  std::vector<int> pids;
  for (const std::string_view line : SplitFields(text)) {
    int pid = 0;
    const auto [next, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
    // Drops 0, which the kernel prints for a process outside the reader's pid namespace, along
    // with negative or partly numeric fields.
    if (ec == std::errc() && next == line.data() + line.size() && pid > 0) pids.push_back(pid);
  }
  return pids;
}

}  // namespace kadence
