// The clean action: removes the empty keyed groups, deepest first.
#include "run-kadence/clean.h"

#include <cerrno>
#include <set>

#include "run-kadence/path.h"

namespace kadence {
namespace {

// Every ancestor of a group that stays keeps its own place.
void keep(const std::string& path, const std::string& base, std::set<std::string>* pinned) {
  for (std::string p = ParentPath(path); p.size() > base.size(); p = ParentPath(p))
    pinned->insert(p);
}

int cleanTree(const Manager& manager, const Key& key, bool dryRun, std::string* out,
              std::string* err) {
  Result<std::vector<GroupDir>> dirs = manager.List(key);
  if (!dirs) {
    *err += "clean: " + dirs.error().text() + "\n";
    return 1;
  }
  int status = 0;
  std::set<std::string> pinned;  // groups with something below them that stays
  // Parents come before their children in the list: backwards is deepest first.
  for (auto it = dirs->rbegin(); it != dirs->rend(); ++it) {
    const GroupDir& d = *it;
    // A directory the tool did not make stays, and so does everything above it; so do the leaves
    // of groups the tool does not own (systemd's scopes, which go when their processes end).
    const bool ours = d.keyed || (d.leaf && !manager.HeldBy(d.path));
    if (!ours || pinned.count(d.path) != 0) {
      keep(d.path, manager.Base(), &pinned);
      continue;
    }
    Result<std::vector<int>> pids = manager.Processes(d.path);
    if (!pids) {
      *err += "clean: " + pids.error().text() + "\n";
      status = 1;
      keep(d.path, manager.Base(), &pinned);
      continue;
    }
    if (!pids->empty()) {
      keep(d.path, manager.Base(), &pinned);
      continue;
    }
    if (std::optional<std::string> holder = manager.HeldBy(d.path)) {
      *out += *holder + "\n";
      continue;
    }
    if (dryRun) {
      *out += "would remove " + d.path + "\n";
      continue;
    }
    if (Status e = manager.Remove(d.path)) {
      keep(d.path, manager.Base(), &pinned);
      // A process joined after the look above: the kernel keeps a populated group.
      if (e->errnum() == EBUSY) {
        *out += "kept " + d.path + ": busy\n";
        continue;
      }
      *err += "clean: " + e->text() + "\n";
      status = 1;
      continue;
    }
    *out += "removed " + d.path + "\n";
  }
  return status;
}

}  // namespace

int CleanAction(const std::vector<const Manager*>& managers, const Key& key, bool dryRun,
                std::string* out, std::string* err) {
  int status = 0;
  for (const Manager* manager : managers)
    if (cleanTree(*manager, key, dryRun, out, err) != 0) status = 1;
  return status;
}

}  // namespace kadence
