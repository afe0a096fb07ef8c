// Command records, PATH lookup, the environment list, the final execve and child runs.
#ifndef KADENCE_RUN_KADENCE_EXEC_H_
#define KADENCE_RUN_KADENCE_EXEC_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "utils/error.h"
#include "utils/fd.h"

namespace kadence {

/// What to execute. args[0] is the name as the caller passed it, never the looked-up path.
struct Command {
  std::string path;
  std::vector<std::string> args;
  /// True when the name was looked up on PATH and nothing was found; a child run then fails.
  bool lookupFailed = false;

  bool operator==(const Command&) const = default;
};

/// Builds a record; a name without "/" is looked up on the PATH of the process environment.
Command MakeCommand(const std::string& name, const std::vector<std::string>& args);
/// The lookup itself, with PATH given: the accepted candidate, or nothing found.
std::optional<std::string> LookPath(const std::string& name, const std::string& pathVar);

/// The process environment, first occurrence of each name kept, empty entries dropped.
std::vector<std::string> EnvironmentList();
/// The same rule over a given list.
std::vector<std::string> DedupEnvironment(const std::vector<std::string>& env);

using Executor = std::function<Error(const std::string& path, const std::vector<std::string>& argv,
                                     const std::vector<std::string>& env)>;
/// Replaces the process image; returns only on failure, with the system's text.
Error Execve(const std::string& path, const std::vector<std::string>& argv,
             const std::vector<std::string>& env);
/// How Run executes the command; tests replace it.
extern Executor executor;

/// Runs cmd as a child with stdin on /dev/null and waits for it. Each of out and err is either
/// null (the stream goes to /dev/null) or a buffer that receives the stream; when both point to
/// the same buffer one pipe serves both, so the bytes keep the order they were written in. The
/// buffers hold what was captured also when an error is returned. The run works whatever the
/// caller's SIGCHLD action, which is back in place when it returns. A child still running after
/// 30 seconds, or holding a pipe open that long, or writing more than 16 MiB in all, is killed
/// (SIGKILL). Error texts: `exec: "NAME": executable file not found in $PATH`,
/// `fork/exec PATH: text`, `exit status N`, `signal: TEXT` with ` (core dumped)`,
/// `timed out (over 30 seconds)`, `output too long (over 16777216 bytes)`.
Status RunChild(const Command& cmd, std::string* out, std::string* err);

/// A process started by StartDetached, waiting for its go-ahead.
class DetachedStart {
 public:
  DetachedStart(DetachedStart&&) noexcept = default;
  DetachedStart& operator=(DetachedStart&&) = delete;
  /// Without Go, the process ends without starting its program.
  ~DetachedStart() = default;

  /// Lets the process start its program once this process has left their shared memory: by its
  /// exec, or by its end.
  void Go();

 private:
  friend Result<DetachedStart> StartDetached(const std::string& path,
                                             const std::vector<std::string>& argv);
  explicit DetachedStart(UniqueFd gate);

  UniqueFd gate_;
};

/// Makes a process that will start path and outlive this one: not this process's child (the
/// command that replaces this process never sees it end), in a session of its own, with
/// standard streams on /dev/null, none of this process's other descriptors, no environment and
/// every signal at its default action and unblocked. It shares this process's memory, so making
/// it is cheap, and only starts path after Go, once this process has exec'd or ended. The step
/// between is waited for, whatever the caller's SIGCHLD action. A failed exec is the started
/// process's to log (through the logger) before it ends.
Result<DetachedStart> StartDetached(const std::string& path, const std::vector<std::string>& argv);
/// "hangup", "killed", ...; "signal N" above 31.
std::string SignalText(int sig);

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_EXEC_H_
