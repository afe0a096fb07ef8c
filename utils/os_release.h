// The shared utilities' OS release reader; it speaks up when no release file can be read.
#ifndef KADENCE_UTILS_OS_RELEASE_H_
#define KADENCE_UTILS_OS_RELEASE_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "run-kadence/os_release.h"

namespace kadence::utils {

extern AppFs appFS;
extern OsReleaseMap OsRelease;

/// Start-up: fills OsRelease, reading through startupFs, and binds appFS to the operating
/// system's filesystem. Runs first of all.
void InitOsRelease(const AppFs& startupFs = OsFs());

/// Like the tool's reader, but also takes VERSION_ID from /etc/system-release, and prints
/// "no release info found in any of [/etc/os-release, /etc/system-release]" on standard output
/// when neither file can be read.
OsReleaseMap readOsRelease();
/// The pattern `^\s*(\S+).*release\s*(\d+)`: both groups, if it matches.
std::optional<std::pair<std::string, std::string>> matchSystemRelease(std::string_view content);

}  // namespace kadence::utils

#endif  // KADENCE_UTILS_OS_RELEASE_H_
