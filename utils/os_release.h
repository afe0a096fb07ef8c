// The shared utilities' OS release reader; it speaks up when no release file can be read.
#ifndef KADENCE_UTILS_OS_RELEASE_H_
#define KADENCE_UTILS_OS_RELEASE_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "utils/fs.h"
#include "utils/lines.h"

namespace kadence::utils {

using OsReleaseMap = std::map<std::string, std::string>;

/// The utilities' own handle, apart from the tool's appFs.
extern AppFs appFS;
extern OsReleaseMap OsRelease;

/// Start-up: fills OsRelease, reading through startupFs, and binds appFS to the operating
/// system's filesystem. Runs first of all.
void InitOsRelease(const AppFs& startupFs = OsFs());

/// Applies the os-release line rules to the lines of r, adding pairs to *m. Both readers use them.
/// The reading ends at the first kMaxReleaseFile bytes: a line not ended within them is not
/// taken.
void readOsReleaseLines(Reader& r, OsReleaseMap* m);

/// Like the tool's reader, but also takes VERSION_ID from /etc/system-release, and prints
/// "no release info found in any of [/etc/os-release, /etc/system-release]" on standard output
/// when neither file can be read.
OsReleaseMap readOsRelease();
/// The pattern `^\s*(\S+).*release\s*(\d+)`: both groups, if it matches.
std::optional<std::pair<std::string, std::string>> matchSystemRelease(std::string_view content);

}  // namespace kadence::utils

#endif  // KADENCE_UTILS_OS_RELEASE_H_
