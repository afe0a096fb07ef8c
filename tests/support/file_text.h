// Tests: a small file's whole text, written or read back in one call.
#ifndef KADENCE_TESTS_SUPPORT_FILE_TEXT_H_
#define KADENCE_TESTS_SUPPORT_FILE_TEXT_H_

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kadence {

/// The file's contents, or "" when it cannot be read.
inline std::string FileText(const std::filesystem::path& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

/// Replaces the file's contents with text (creating it).
inline void WriteFileText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path) << text;
}

}  // namespace kadence

#endif  // KADENCE_TESTS_SUPPORT_FILE_TEXT_H_
