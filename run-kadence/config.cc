#include "run-kadence/config.h"
namespace kadence {
Result<Config> NewConfig(const std::vector<std::string>& argv, std::string*) {  // TODO
  if (argv.size() < 2) return Error("action is not specified");
  Config c;
  c.Action = argv[1];
  return c;
}
std::string parseSubsliceKey(const std::string& key) { return key; }  // TODO
}  // namespace kadence
