#include "run-kadence/exec.h"
#include <unistd.h>
#include <cerrno>
namespace kadence {
Executor executor = Execve;
Command MakeCommand(const std::string& name, const std::vector<std::string>& args) {  // TODO
  Command c{name, {name}, false};
  c.args.insert(c.args.end(), args.begin(), args.end());
  return c;
}
std::optional<std::string> LookPath(const std::string&, const std::string&) { return {}; }
std::vector<std::string> EnvironmentList() { return {}; }
std::vector<std::string> DedupEnvironment(const std::vector<std::string>& env) { return env; }
Error Execve(const std::string&, const std::vector<std::string>&, const std::vector<std::string>&) {
  return SystemError(ENOSYS);
}
Status RunChild(const Command&, std::string*, std::string*) { return Error("todo"); }
std::string SignalText(int sig) { return "signal " + std::to_string(sig); }
}  // namespace kadence
