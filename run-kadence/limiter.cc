// Helpers shared by the limiters.
#include "run-kadence/limiter.h"

namespace kadence {

std::string undefinedLevel(std::string_view resource, unsigned level, std::string_view method) {
  std::string s(resource);
  s += " intensity level " + std::to_string(level) + " is not defined for ";
  s += method;
  return s;
}

LimitResult emptyCommand() { return {Command{}, Error("no command to run")}; }

}  // namespace kadence
