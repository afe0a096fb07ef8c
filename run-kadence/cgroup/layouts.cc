// The group layouts the tool knows.
#include "run-kadence/cgroup/layouts.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "run-kadence/cgroup/systemd.h"
#include "run-kadence/cgroup/v1.h"
#include "run-kadence/cgroup/v2.h"

namespace kadence {

std::vector<std::unique_ptr<Manager>> Layouts(const Key& key, const HostPaths& host) {
  std::vector<std::unique_ptr<Manager>> layouts;
  layouts.push_back(std::make_unique<Cgroups>(key, host));
  // Where systemd owns the unified tree, it makes the groups: before the tool's own.
  layouts.push_back(std::make_unique<Systemd>(key, host));
  layouts.push_back(std::make_unique<Cgroup2>(key, host));
  return layouts;
}

Result<std::vector<std::unique_ptr<Manager>>> FindLayouts(const HostPaths& host) {
  std::vector<std::unique_ptr<Manager>> found;
  std::optional<Error> unreadable;
  for (std::unique_ptr<Manager>& m : Layouts(Key(), host)) {
    Result<bool> present = m->Find();
    if (present && *present) {
      found.push_back(std::move(m));
    } else if (!present && present.error().errnum() != 0 && !unreadable) {
      unreadable = present.error();
    }
  }
  // Where systemd runs the host, users' own managers may hold runs of their callers too.
  const bool systemd = std::any_of(found.begin(), found.end(), [](const auto& m) {
    return dynamic_cast<const Systemd*>(m.get()) != nullptr;
  });
  if (systemd) {
    for (Systemd& user : UserManagers(host)) {
      auto m = std::make_unique<Systemd>(std::move(user));
      Result<bool> present = m->Find();
      if (present && *present) found.push_back(std::move(m));
    }
  }
  // Without any cgroup mount there is nothing to show; a file that could not be read is worth
  // telling.
  if (found.empty() && unreadable) return *unreadable;
  return found;
}

}  // namespace kadence
