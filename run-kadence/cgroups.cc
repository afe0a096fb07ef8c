#include "run-kadence/cgroups.h"
namespace kadence {
LimitResult Cgroups::Limit(uint8_t, uint8_t, const std::vector<std::string>& args) const {  // TODO
  if (args.empty()) return emptyCommand();
  return {MakeCommand(args[0], {args.begin() + 1, args.end()}), std::nullopt};
}
bool Cgroups::Supported() const { return false; }
Status Cgroups::applyLimits(int64_t, int64_t, int64_t) const { return std::nullopt; }
bool Cgroups::controllersSupported(const std::vector<std::string>&) const { return false; }
bool filesystemSupported(const std::string&) { return false; }
std::vector<throttleEntry> deviceLimits(const std::vector<deviceID>&, uint64_t) { return {}; }
}  // namespace kadence
