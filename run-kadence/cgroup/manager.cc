// What every layout's manager does the same way: listing, processes, reading, removal.
#include "run-kadence/cgroup/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "run-kadence/path.h"

namespace kadence {
namespace {

constexpr std::string_view kSliceSuffix = ".slice";

bool endsWith(std::string_view s, std::string_view suffix) {
  // The size test comes first because the unsigned subtraction would wrap for a short name.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

int rmdirErrno(const std::string& dir) { return ::rmdir(dir.c_str()) == 0 ? 0 : errno; }

}  // namespace

// Remove calls rmdir through this value, so a replacement must keep the contract: 0 for success,
// otherwise the errno.
std::function<int(const std::string& dir)> removeGroupDir = rmdirErrno;

bool RunsAsRoot() { return ::geteuid() == 0; }

bool NestConsent() {
  const char* value = std::getenv("KADENCE_CONTAINER");
  // Only the exact value "nest" consents; an unset or different value does not.
  return value != nullptr && std::string_view(value) == "nest";
}

Result<std::optional<std::string>> Manager::readControl(const Hierarchy& h, const std::string& path,
                                                        const char* file) {
  return readOptional(JoinPath(JoinPath(h.dir, path), file));
}

const Hierarchy* Manager::hierarchyNamed(std::string_view name) const {
  for (const Hierarchy& h : hierarchies_)
    if (h.name == name) return &h;
  return nullptr;
}

Result<std::vector<GroupDir>> Manager::List(const Key& key) const {
  std::vector<GroupDir> dirs;
  const std::optional<std::string> start = GroupOf(key);
  // A key without a group gives an empty list, not an error.
  if (!start) return dirs;
  Result<std::string> top = checkGroupPath(*start, base_);
  if (!top) return top.error();
  // The same group may exist in several hierarchies; the set lists it once and in sorted order.
  std::set<std::string> paths;
  bool topExists = false;
  for (const Hierarchy& h : hierarchies_) {
    struct stat st;
    // Existing in one hierarchy is enough for the top group to be listed.
    if (::stat(JoinPath(h.dir, *top).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) topExists = true;
    if (Status err = walkGroups(h.dir, *top, &paths)) return *err;
  }
  // walkGroups adds only what lies below top, so top is added here, unless it is the base slice.
  if (*top != base_ && topExists) paths.insert(*top);
  for (const std::string& p : paths) {
    const std::string_view name = LastElement(p);
    GroupDir d{p, endsWith(name, kSliceSuffix), false};
    // The name alone does not make a leaf: its parent must be a slice, so a directory of the same
    // name inside another kind of group is not marked.
    d.leaf = IsLeaf(name) && endsWith(ParentPath(p), kSliceSuffix);
    dirs.push_back(std::move(d));
  }
  return dirs;
}

Result<std::vector<int>> Manager::Processes(const std::string& path) const {
  // A process can show up in several hierarchies; the set counts it once and returns the PIDs in
  // ascending order.
  std::set<int> pids;
  for (const Hierarchy& h : hierarchies_) {
    const std::string dir = JoinPath(h.dir, path);
    std::vector<std::string> dirs = {dir};
    // Processes may sit in leaf directories below the group, so these are read too, but only
    // direct children.
    if (HasLeaves()) {
      Result<std::vector<std::string>> children = subdirectories(dir);
      if (!children) return children.error();
      for (const std::string& c : *children)
        if (IsLeaf(c)) dirs.push_back(JoinPath(dir, c));
    }
    for (const std::string& d : dirs) {
      Result<std::optional<std::string>> procs = readOptional(JoinPath(d, "cgroup.procs"));
      if (!procs) return procs.error();
      // A directory without cgroup.procs adds nothing and is no error.
      if (*procs)
        for (const int pid : parsePids(**procs)) pids.insert(pid);
    }
  }
  return std::vector<int>(pids.begin(), pids.end());
}

GroupState Manager::Read(const std::string& path) const {
  GroupState s;
  s.path = path;
  Result<std::vector<int>> pids = Processes(path);
  if (pids)
    s.pids = std::move(*pids);
  else
    s.errors.push_back(pids.error());
  readLimits(path, &s);
  return s;
}

Status Manager::Remove(const std::string& path) const {
  Result<std::string> checked = checkGroupPath(path, base_);
  if (!checked) return checked.error();
  if (*checked == base_) return Error("cgroups: the base slice itself is never removed");
  for (const Hierarchy& h : hierarchies_) {
    const std::string dir = JoinPath(h.dir, *checked);
    const int err = removeGroupDir(dir);
    // ENOENT passes because a group need not exist in every hierarchy. Another failure stops the
    // loop with earlier hierarchies already removed; a repeated call passes over those and goes
    // on.
    if (err != 0 && err != ENOENT) return PathError("rmdir", dir, err);
  }
  return std::nullopt;
}

}  // namespace kadence
