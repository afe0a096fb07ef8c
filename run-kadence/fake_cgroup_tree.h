// Tests: a cgroup tree in a scratch directory, its control files plain files.
#ifndef KADENCE_RUN_KADENCE_FAKE_CGROUP_TREE_H_
#define KADENCE_RUN_KADENCE_FAKE_CGROUP_TREE_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace kadence {

class FakeCgroupTree {
 public:
  FakeCgroupTree() {
    std::string tmpl = testing::TempDir() + "kadence-tree-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) root_ = tmpl;
  }
  ~FakeCgroupTree() {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  FakeCgroupTree(const FakeCgroupTree&) = delete;
  FakeCgroupTree& operator=(const FakeCgroupTree&) = delete;

  const std::string& root() const { return root_; }
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }

  /// Makes the directory root/rel and its parents, with the given files in it.
  void Group(const std::string& rel, const std::map<std::string, std::string>& files = {}) const {
    std::filesystem::create_directories(Path(rel));
    for (const auto& [name, text] : files) std::ofstream(Path(rel) + "/" + name) << text;
  }
  bool Exists(const std::string& rel) const { return std::filesystem::exists(Path(rel)); }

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
  std::string root_;
};

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_FAKE_CGROUP_TREE_H_
