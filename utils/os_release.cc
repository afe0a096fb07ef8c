#include "utils/os_release.h"
namespace kadence::utils {
AppFs appFS;
OsReleaseMap OsRelease;
void InitOsRelease() {}
OsReleaseMap readOsRelease() { return {}; }
std::optional<std::pair<std::string, std::string>> matchSystemRelease(std::string_view) { return {}; }
}  // namespace kadence::utils
