#include "run-kadence/block_devices.h"
namespace kadence {
std::function<Result<std::string>()> lsblk = [] { return Result<std::string>(Error("todo")); };
Result<std::vector<deviceID>> blockDevices() { return Error("todo"); }
Result<std::vector<deviceID>> parseBlockDevices(std::string_view) { return Error("todo"); }
}  // namespace kadence
