// The actions that change a running key: set, pause and resume.
#ifndef KADENCE_RUN_KADENCE_CONTROL_H_
#define KADENCE_RUN_KADENCE_CONTROL_H_

#include <string>

#include "run-kadence/config.h"
#include "run-kadence/key.h"
#include "run-kadence/limiter.h"

namespace kadence {

/// Changes the key's runs through the method that runs of the key get here: set writes the
/// levels' limits, pause freezes, resume thaws. Nothing goes to standard output; a failure is one
/// line on *err naming the action, the key and the reason. Returns the exit status, 0 or 1.
int ControlAction(const Limiter& method, const Config& config, const Key& key, std::string* err);

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_CONTROL_H_
