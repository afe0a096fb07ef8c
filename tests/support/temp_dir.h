// Tests: a private directory that is removed, with everything in it, at the end of its scope.
#ifndef KADENCE_TESTS_SUPPORT_TEMP_DIR_H_
#define KADENCE_TESTS_SUPPORT_TEMP_DIR_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace kadence {

class ScopedTempDir {
 public:
  /// A new directory "<base><name>.XXXXXX"; path() is empty when it could not be made. Socket
  /// tests pass a short base: a socket's path is limited to 107 bytes.
  explicit ScopedTempDir(const std::string& name, const std::string& base = testing::TempDir()) {
    std::string tmpl = base + name + ".XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ScopedTempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace kadence

#endif  // KADENCE_TESTS_SUPPORT_TEMP_DIR_H_
