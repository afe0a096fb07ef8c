#include "run-kadence/os_release.h"
#include <sys/stat.h>
namespace kadence {
AppFs appFs;
OsReleaseMap osRelease;
AppFs OsFs() { return {}; }
void InitOsRelease() {}
OsReleaseMap readOsRelease() { return {}; }
void readOsReleaseLines(Reader&, OsReleaseMap*) {}
std::optional<std::string> matchSystemRelease(std::string_view) { return {}; }
std::string OsName() { return ""; }
bool FileExists(const std::string& path) { struct stat st; return ::stat(path.c_str(), &st) == 0; }
}  // namespace kadence
