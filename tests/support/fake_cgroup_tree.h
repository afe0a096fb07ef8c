// Tests: a cgroup tree in a scratch directory, its control files plain files.
#ifndef KADENCE_TESTS_SUPPORT_FAKE_CGROUP_TREE_H_
#define KADENCE_TESTS_SUPPORT_FAKE_CGROUP_TREE_H_

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "run-kadence/cgroup/manager.h"
#include "run-kadence/key.h"
#include "tests/support/temp_dir.h"

namespace kadence {

class FakeCgroupTree {
 public:
  const std::string& root() const { return dir_.path(); }
  std::string Path(const std::string& rel) const { return root() + "/" + rel; }

  /// Makes the directory root/rel and its parents, with the given files in it.
  void Group(const std::string& rel, const std::map<std::string, std::string>& files = {}) const {
    std::filesystem::create_directories(Path(rel));
    for (const auto& [name, text] : files) std::ofstream(Path(rel) + "/" + name) << text;
  }
  bool Exists(const std::string& rel) const { return std::filesystem::exists(Path(rel)); }
  /// A manager of a unified-tree layout (Cgroup2, Systemd) over this tree as its mount.
  template <typename M>
  M Unified() const {
    M manager{Key()};
    manager.UseTree({Hierarchy{"unified", root()}});
    return manager;
  }

  /// A removal as the kernel does it on a cgroup file system, where the control files vanish
  /// with the directory: refused while a subdirectory is left.
  static int Remove(const std::string& dir) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
      if (e.is_directory()) return EBUSY;
    if (ec) return ec.value();
    std::filesystem::remove_all(dir, ec);
    return ec ? ec.value() : 0;
  }

 private:
  ScopedTempDir dir_{"kadence-tree"};
};

}  // namespace kadence

#endif  // KADENCE_TESTS_SUPPORT_FAKE_CGROUP_TREE_H_
