// The command line: action word, flags, key expansion, levels and the command.
#ifndef KADENCE_RUN_KADENCE_CONFIG_H_
#define KADENCE_RUN_KADENCE_CONFIG_H_

#include <cstdint>
#include <string>
#include <vector>

#include "run-kadence/level.h"
#include "utils/error.h"

namespace kadence {

using action = std::string;

struct Config {
  action Action;
  std::string Key;
  Level IntensityIO;
  Level IntensityCPU;
  std::vector<std::string> TailArgs;
};

/// Parses the whole argument vector (invocation name first). Whatever the flag parser prints
/// (its message line and listing) is appended to *flagOutput, meant for standard error. For
/// `run` the levels must lie in 1..7, the expanded key must be non-empty and free of ".."
/// elements, and a command must follow the flags.
Result<Config> NewConfig(const std::vector<std::string>& argv, std::string* flagOutput);

/// "on-demand" -> "on.slice/demand.slice".
std::string parseSubsliceKey(const std::string& key);

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_CONFIG_H_
