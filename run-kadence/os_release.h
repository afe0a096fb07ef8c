// The OS identity the tool reads at start-up.
#ifndef KADENCE_RUN_KADENCE_OS_RELEASE_H_
#define KADENCE_RUN_KADENCE_OS_RELEASE_H_

#include <optional>
#include <string>
#include <string_view>

#include "utils/fs.h"
#include "utils/os_release.h"

namespace kadence {

using utils::OsReleaseMap;
using utils::readOsReleaseLines;

extern OsReleaseMap osRelease;

/// Start-up: fills osRelease, reading through startupFs, and binds appFs to the operating
/// system's filesystem. Called once from main, after the utilities.
void InitOsRelease(const AppFs& startupFs = OsFs());

/// Reads /etc/os-release, or /etc/system-release when that cannot be opened. Never fails.
OsReleaseMap readOsRelease();
/// The tool's system-release pattern `^\s*(\S+).*\srelease`: the first group, if it matches.
std::optional<std::string> matchSystemRelease(std::string_view content);

/// "ID" of osRelease, lower-cased; empty when absent.
std::string OsName();

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_OS_RELEASE_H_
