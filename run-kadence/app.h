// The entry: log set-up, command line, method choice, the action, exit status.
#ifndef KADENCE_RUN_KADENCE_APP_H_
#define KADENCE_RUN_KADENCE_APP_H_

#include <string>
#include <vector>

#include "run-kadence/config.h"
#include "run-kadence/limiter.h"
#include "utils/error.h"

namespace kadence {

/// The five-line usage text.
extern const char kUsage[];

/// Start-up before the entry: the utilities, then the tool's own release map.
void Startup();

/// Runs the tool and returns the exit status, unless the process image is replaced.
int Entry(int argc, char** argv);

/// Performs the action with the chosen limiter (null when none is supported). `show` appends
/// the method's name and a newline to *out; `run` ends in executor.
Status Run(const Limiter* limiter, const Config& config, const std::vector<std::string>& env,
           std::string* out);

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_APP_H_
