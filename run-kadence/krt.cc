#include "run-kadence/krt.h"
namespace kadence {
LimitResult KRT::Limit(uint8_t, uint8_t, const std::vector<std::string>& args) const {  // TODO
  if (args.empty()) return emptyCommand();
  return {MakeCommand(args[0], {args.begin() + 1, args.end()}), std::nullopt};
}
bool KRT::Supported() const { return false; }
Status KRT::applyLimits(int64_t, int64_t, int64_t) const { return std::nullopt; }
std::vector<std::string> KRT::wrapArgs(const std::vector<std::string>& a) const { return a; }
}  // namespace kadence
