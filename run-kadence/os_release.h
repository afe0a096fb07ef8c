// The OS identity read at start-up, the existence test, and the filesystem handle.
#ifndef KADENCE_RUN_KADENCE_OS_RELEASE_H_
#define KADENCE_RUN_KADENCE_OS_RELEASE_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "run-kadence/error.h"
#include "run-kadence/lines.h"

namespace kadence {

using OsReleaseMap = std::map<std::string, std::string>;

/// How the readers reach files; tests put an in-memory fake in its place.
struct AppFs {
  std::function<Result<std::unique_ptr<Reader>>(const std::string& path)> open;
  std::function<Result<std::string>(const std::string& path)> readFile;
};
/// The operating system's filesystem; readFile reads no more than kMaxReleaseFile bytes, the
/// first ones.
AppFs OsFs();

extern AppFs appFs;
extern OsReleaseMap osRelease;

/// Start-up: fills osRelease, reading through startupFs, and binds appFs to the operating
/// system's filesystem. Called once from main, after the utilities.
void InitOsRelease(const AppFs& startupFs = OsFs());

/// Release files are read no further than this: what lies beyond is ignored, as an over-long
/// line and what follows it are, so a huge or endless file (a device bound over it) costs no
/// more than this in memory and time.
inline constexpr size_t kMaxReleaseFile = size_t{1} << 20;

/// Reads /etc/os-release, or /etc/system-release when that cannot be opened. Never fails.
OsReleaseMap readOsRelease();
/// Applies the os-release line rules to the lines of r, adding pairs to *m. The reading ends at
/// the first kMaxReleaseFile bytes: a line not ended within them is not taken.
void readOsReleaseLines(Reader& r, OsReleaseMap* m);
/// The tool's system-release pattern `^\s*(\S+).*\srelease`: the first group, if it matches.
std::optional<std::string> matchSystemRelease(std::string_view content);

/// "ID" of osRelease, lower-cased; empty when absent.
std::string OsName();
/// True when the path's status can be read, symbolic links followed.
bool FileExists(const std::string& path);

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_OS_RELEASE_H_
