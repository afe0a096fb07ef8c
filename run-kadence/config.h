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
  bool json = false;    // status --json
  bool dryRun = false;  // clean --dry-run
  bool yield = false;   // run --yield: the levels are a ceiling the limits follow the host below
  // set: which of the two levels it changes.
  bool setCpu = false;
  bool setIo = false;
};

/// Parses the whole argument vector (invocation name first). Whatever the flag parser prints
/// (its message line and listing) is appended to *flagOutput, meant for standard error. For
/// `run` the levels must lie in 1..7, the expanded key must be non-empty and free of ".."
/// elements, and a command must follow the flags.
Result<Config> NewConfig(const std::vector<std::string>& argv, std::string* flagOutput);

/// True for the actions that look at or tidy the keyed groups: status and clean. They take
/// --key or one argument as the key (free of ".." elements, non-empty when given), no levels
/// and no command; without a key they cover every keyed group.
bool IsOperatorAction(const std::string& name);

/// True for the actions that change a running key: set, pause and resume. They take --key or
/// one argument as the key, which they need, and set takes either level or both as flags.
bool IsControlAction(const std::string& name);

/// "on-demand" -> "on.slice/demand.slice".
std::string parseSubsliceKey(const std::string& key);

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_CONFIG_H_
