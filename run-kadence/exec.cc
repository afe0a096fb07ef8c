// Command records, PATH lookup, the environment list, the final execve and child runs.
#include "run-kadence/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <string_view>
#include <unordered_set>

#include "run-kadence/log.h"
#include "run-kadence/path.h"
#include "run-kadence/quote.h"
#include "utils/fd.h"

extern char** environ;

namespace kadence {

Executor executor = Execve;

namespace {

constexpr const char* kSignalTexts[] = {
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

// The value of the first "PATH" entry of the process environment; null when there is none.
const char* firstPath() {
  if (environ == nullptr) return nullptr;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).substr(0, 5) == "PATH=") return *e + 5;
  }
  return nullptr;
}

// Only the mode counts: who runs the tool does not.
bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }
bool anyNul(const std::vector<std::string>& texts) {
  return std::any_of(texts.begin(), texts.end(), hasNul);
}

// NUL-terminated pointer arrays over strings that outlive them; the exec family wants char*.
class CArgs {
 public:
  // Fails when any text holds a NUL byte, which the kernel could not see.
  bool Build(const std::string& path, const std::vector<std::string>& argv,
             const std::vector<std::string>& env) {
    if (hasNul(path) || anyNul(argv) || anyNul(env)) return false;
    fill(argv, &argv_);
    fill(env, &env_);
    return true;
  }
  char* const* argv() { return argv_.data(); }
  char* const* env() { return env_.data(); }

 private:
  static void fill(const std::vector<std::string>& texts, std::vector<char*>* out) {
    out->clear();
    out->reserve(texts.size() + 1);
    for (const std::string& s : texts) out->push_back(const_cast<char*>(s.c_str()));
    out->push_back(nullptr);
  }

  std::vector<char*> argv_;
  std::vector<char*> env_;
};

Error spawnError(const std::string& path, int errnum) {
  return Error::Wrap("fork/exec " + path, SystemError(errnum));
}

// A child run may take this long and capture this much; past either the child is killed, so
// that a host tool that hangs or prints without end cannot keep the command from running.
constexpr int kChildSeconds = 30;
constexpr size_t kMaxCapture = size_t{16} << 20;

// How a drain ended: 0 or the errno of a failed read or poll, and whether a limit was passed.
struct DrainEnd {
  int failure = 0;
  bool overTime = false;
  bool overSize = false;
};

// Reads every pipe to end-of-file, all of them at once, so that a child filling one pipe while
// the tool waits on the other cannot block; with a process descriptor, also until the child has
// ended. Stops at the deadline or once more than kMaxCapture bytes have come.
DrainEnd drain(UniqueFd* fds, std::string** bufs, size_t count, const UniqueFd& child) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kChildSeconds);
  pollfd pfds[3];
  size_t open = 0;
  for (size_t i = 0; i < count; ++i) {
    pfds[i] = {fds[i].get(), POLLIN, 0};
    if (fds[i].valid()) ++open;
  }
  // The process descriptor turns readable when the child has ended.
  pfds[count] = {child.get(), POLLIN, 0};
  if (child.valid()) ++open;
  char chunk[65536];
  size_t captured = 0;
  DrainEnd end;
  while (open > 0) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      end.overTime = true;
      break;
    }
    if (::poll(pfds, static_cast<nfds_t>(count + 1), static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) continue;
      end.failure = errno;
      break;
    }
    if (pfds[count].fd >= 0 && pfds[count].revents != 0) {
      pfds[count].fd = -1;
      --open;
    }
    for (size_t i = 0; i < count; ++i) {
      if (pfds[i].fd < 0 || pfds[i].revents == 0) continue;
      const ssize_t n = RetryOnEintr([&] { return ::read(pfds[i].fd, chunk, sizeof chunk); });
      if (n > 0) {
        const size_t room = kMaxCapture - captured;
        if (static_cast<size_t>(n) > room) {
          bufs[i]->append(chunk, room);
          end.overSize = true;
          break;
        }
        bufs[i]->append(chunk, static_cast<size_t>(n));
        captured += static_cast<size_t>(n);
        continue;
      }
      if (n < 0) end.failure = errno;
      pfds[i].fd = -1;
      --open;
    }
    if (end.failure != 0 || end.overSize) break;
  }
  // Closing the read ends before waiting: a child still writing gets EPIPE instead of hanging.
  for (size_t i = 0; i < count; ++i) fds[i].reset();
  return end;
}

// SIGCHLD at its default action for the span of a child run: a caller that set it to be
// ignored (a setting that survives exec) would have the kernel reap the child, and the wait
// would fail. The caller's action comes back afterwards, so the command inherits it.
class DefaultChildSignal {
 public:
  DefaultChildSignal() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    saved_ = ::sigaction(SIGCHLD, &dfl, &old_) == 0;
  }
  ~DefaultChildSignal() {
    if (saved_) (void)::sigaction(SIGCHLD, &old_, nullptr);
  }
  DefaultChildSignal(const DefaultChildSignal&) = delete;
  DefaultChildSignal& operator=(const DefaultChildSignal&) = delete;

 private:
  struct sigaction old_ {};
  bool saved_ = false;
};

Status exitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + SignalText(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error(std::move(text));
  }
  return Error("wait status " + std::to_string(status));
}

// Descriptor plan of a child: stdin and uncaptured streams on /dev/null, captured ones on pipes.
class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&fa_) == 0; }
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&fa_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  posix_spawn_file_actions_t* get() { return &fa_; }
  // 0 or the errno of the first action that could not be recorded.
  int rc() const { return ok_ ? rc_ : ENOMEM; }
  void Open(int target, int flags) {
    if (ok_ && rc_ == 0)
      rc_ = ::posix_spawn_file_actions_addopen(&fa_, target, "/dev/null", flags, 0);
  }
  void Dup(int fd, int target) {
    if (ok_ && rc_ == 0) rc_ = ::posix_spawn_file_actions_adddup2(&fa_, fd, target);
  }
  // Descriptors the tool itself inherited without close-on-exec stay out of the child too.
  void CloseRest() {
    if (ok_ && rc_ == 0) rc_ = ::posix_spawn_file_actions_addclosefrom_np(&fa_, 3);
  }

 private:
  posix_spawn_file_actions_t fa_;
  bool ok_ = false;
  int rc_ = 0;
};

}  // namespace

Command MakeCommand(const std::string& name, const std::vector<std::string>& args) {
  Command cmd;
  cmd.path = name;
  cmd.args.reserve(args.size() + 1);
  cmd.args.push_back(name);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  if (name.empty() || name.find('/') != std::string::npos) return cmd;
  const char* pathVar = firstPath();
  std::optional<std::string> found = LookPath(name, pathVar == nullptr ? "" : pathVar);
  if (found) {
    cmd.path = std::move(*found);
  } else {
    cmd.lookupFailed = true;
  }
  return cmd;
}

std::optional<std::string> LookPath(const std::string& name, const std::string& pathVar) {
  // No built-in default: without a PATH nothing is searched.
  if (pathVar.empty()) return std::nullopt;
  size_t pos = 0;
  while (pos <= pathVar.size()) {
    size_t end = pathVar.find(':', pos);
    if (end == std::string::npos) end = pathVar.size();
    std::string_view dir = std::string_view(pathVar).substr(pos, end - pos);
    pos = end + 1;
    if (dir.empty()) dir = ".";
    std::string candidate = JoinPath(dir, name);
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<std::string> EnvironmentList() {
  std::vector<std::string> env;
  if (environ != nullptr) {
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  }
  return DedupEnvironment(env);
}

std::vector<std::string> DedupEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  std::unordered_set<std::string_view> seen;
  for (const std::string& entry : env) {
    if (entry.empty()) continue;
    const size_t eq = entry.find('=');
    // An entry without "=" has no name to clash with and stays as it is.
    if (eq != std::string::npos && !seen.insert(std::string_view(entry).substr(0, eq)).second)
      continue;
    out.push_back(entry);
  }
  return out;
}

Error Execve(const std::string& path, const std::vector<std::string>& argv,
             const std::vector<std::string>& env) {
  CArgs c;
  if (!c.Build(path, argv, env)) return SystemError(EINVAL);
  ::execve(path.c_str(), c.argv(), c.env());
  return SystemError(errno);
}

Status RunChild(const Command& cmd, std::string* out, std::string* err) {
  if (cmd.lookupFailed)
    return Error("exec: " + Quote(cmd.path) + ": executable file not found in $PATH");

  const std::vector<std::string> env = EnvironmentList();
  CArgs c;
  if (!c.Build(cmd.path, cmd.args, env)) return spawnError(cmd.path, EINVAL);

  // One pipe per distinct buffer; both streams share one when they share the buffer.
  UniqueFd readEnds[2];
  UniqueFd writeEnds[2];
  std::string* bufs[2] = {nullptr, nullptr};
  size_t pipes = 0;
  FileActions fa;
  fa.Open(STDIN_FILENO, O_RDONLY);
  std::string* const targets[2] = {out, err};
  for (int stream = 0; stream < 2; ++stream) {
    std::string* buf = targets[stream];
    const int target = stream == 0 ? STDOUT_FILENO : STDERR_FILENO;
    if (buf == nullptr) {
      fa.Open(target, O_WRONLY);
      continue;
    }
    size_t i = 0;
    while (i < pipes && bufs[i] != buf) ++i;
    if (i == pipes) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return spawnError(cmd.path, errno);
      readEnds[i].reset(p[0]);
      writeEnds[i].reset(p[1]);
      // A tool started with 0, 1 or 2 closed gets a pipe there, and the child's own
      // redirections of 0 to 2 would overwrite it before it is copied; move it above them.
      if (writeEnds[i].get() <= STDERR_FILENO) {
        const int moved = ::fcntl(writeEnds[i].get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0) return spawnError(cmd.path, errno);
        writeEnds[i].reset(moved);
      }
      bufs[i] = buf;
      ++pipes;
    }
    fa.Dup(writeEnds[i].get(), target);  // dup2 clears close-on-exec on the target only
  }
  fa.CloseRest();
  if (fa.rc() != 0) return spawnError(cmd.path, fa.rc());

  const DefaultChildSignal childSignal;
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, cmd.path.c_str(), fa.get(), nullptr, c.argv(), c.env());
  // The child holds its own copies; ours must go, or the reads never see end-of-file.
  for (UniqueFd& w : writeEnds) w.reset();
  if (rc != 0) return spawnError(cmd.path, rc);

  // Without a process descriptor (an older kernel) the deadline covers the pipes only.
  const UniqueFd child(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const DrainEnd end = drain(readEnds, bufs, pipes, child);
  // The child is not reaped yet, so its pid is still its own, even when it has ended.
  if (end.overTime || end.overSize) (void)::kill(pid, SIGKILL);
  int status = 0;
  if (RetryOnEintr([&] { return ::waitpid(pid, &status, 0); }) < 0)
    return Error::Wrap("wait", SystemError(errno));
  if (end.overSize)
    return Error("output too long (over " + std::to_string(kMaxCapture) + " bytes)");
  if (end.overTime) return Error("timed out (over " + std::to_string(kChildSeconds) + " seconds)");
  if (Status e = exitError(status)) return e;
  if (end.failure != 0) return Error::Wrap("read", SystemError(end.failure));
  return std::nullopt;
}

namespace {

// In the detached process, before its exec: what it must not inherit.
void detachFromCaller() {
  (void)::setsid();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  const int null = ::open("/dev/null", O_RDWR);
  for (int target = 0; target < 3; ++target) {
    if (null >= 0 && null != target) (void)::dup2(null, target);
  }
  if (null > 2) (void)::close(null);
  // Close-on-exec rather than closed: the logger's socket stays usable until the exec.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 1024; ++fd) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

// What the detached process needs once its caller has left their shared memory, kept with its
// stack in a mapping of its own, which the caller never writes to or unmaps after making it.
struct Detach {
  int gate;        // the detached process's end of the gate
  int callersEnd;  // the caller's end, which only the caller may hold
  char* stackTop;  // the detached process's stack
  const char* path;
  char* const* argv;
  char* const* env;
};

constexpr size_t kDetachedStack = size_t{64} * 1024;

// The detached process shares its caller's memory, so making it copies no page tables and the
// caller's writes meanwhile cost no copies either. Until the caller has left that memory (its
// exec or its end closes its end of the gate) it only waits: all signals blocked, and nothing
// done but the read, which writes no memory when it succeeds.
int detachedStart(void* arg) {
  const auto* d = static_cast<const Detach*>(arg);
  char go = 0;
  if (RetryOnEintr([&] { return ::read(d->gate, &go, 1); }) != 1) ::_exit(0);
  ssize_t n = 0;
  while ((n = RetryOnEintr([&] { return ::read(d->gate, &go, 1); })) > 0) {
  }
  // A failed read says nothing of where the caller is.
  if (n < 0) ::_exit(0);
  // The memory is this process's alone from here on.
  detachFromCaller();
  ::execve(d->path, d->argv, d->env);
  LogMessage("could not start " + std::string(d->argv[0]) + ": " +
             spawnError(d->path, errno).text());
  ::_exit(127);
}

// The step between: it makes the detached process and ends, so that the process is nobody's
// child here. It runs while its caller waits (a vfork), in the caller's memory and with a copy
// of its descriptors.
int detachStep(void* arg) {
  const auto* d = static_cast<const Detach*>(arg);
  // Out of the caller's session and process group from the start: what is sent to the caller's
  // job (a terminal's stop, a kill of the group) never reaches the waiting process.
  (void)::setsid();
  sigset_t all;
  sigfillset(&all);
  (void)::sigprocmask(SIG_SETMASK, &all, nullptr);
  (void)::close(d->callersEnd);
  const int pid = ::clone(detachedStart, d->stackTop, CLONE_VM | SIGCHLD, const_cast<Detach*>(d));
  ::_exit(pid < 0 ? 1 : 0);
}

// The mapping a detached process gets: its stack, then what Detach points to. Once the process
// is made it is never unmapped here: the process may still use it after this one has gone on.
class DetachMapping {
 public:
  DetachMapping() = default;
  DetachMapping(const DetachMapping&) = delete;
  DetachMapping& operator=(const DetachMapping&) = delete;
  ~DetachMapping() {
    if (base_ != nullptr) (void)::munmap(base_, size_);
  }

  // False when the mapping could not be made (errno tells why).
  bool Build(const std::string& path, const std::vector<std::string>& argv) {
    size_t size =
        kDetachedStack + sizeof(Detach) + (argv.size() + 2) * sizeof(char*) + path.size() + 1;
    for (const std::string& a : argv) size += a.size() + 1;
    void* m = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return false;
    char* base = static_cast<char*>(m);
    base_ = base;
    size_ = size;
    d_ = new (base + kDetachedStack) Detach{};
    d_->stackTop = base + kDetachedStack;
    auto** ptrs = reinterpret_cast<char**>(d_ + 1);
    char* text = reinterpret_cast<char*>(ptrs + argv.size() + 2);
    const auto put = [&text](const std::string& s) {
      char* at = text;
      std::memcpy(at, s.c_str(), s.size() + 1);
      text += s.size() + 1;
      return at;
    };
    d_->path = put(path);
    for (size_t i = 0; i < argv.size(); ++i) ptrs[i] = put(argv[i]);
    ptrs[argv.size()] = nullptr;
    ptrs[argv.size() + 1] = nullptr;  // the empty environment
    d_->argv = ptrs;
    d_->env = ptrs + argv.size() + 1;
    return true;
  }
  Detach* get() { return d_; }
  // The process is made: the mapping is its own now.
  void Keep() { base_ = nullptr; }

 private:
  char* base_ = nullptr;
  size_t size_ = 0;
  Detach* d_ = nullptr;
};

constexpr size_t kStepStack = size_t{64} * 1024;

}  // namespace

DetachedStart::DetachedStart(UniqueFd gate) : gate_(std::move(gate)) {}

void DetachedStart::Go() {
  if (!gate_.valid()) return;
  // A process that ended before its go-ahead has logged why; nothing is left to tell it.
  (void)RetryOnEintr([&] { return ::send(gate_.get(), "g", 1, MSG_NOSIGNAL); });
  // Kept open, close-on-exec: its closing at this process's exec or end is what lets the
  // process go on.
  (void)gate_.release();
}

Result<DetachedStart> StartDetached(const std::string& path, const std::vector<std::string>& argv) {
  if (hasNul(path) || anyNul(argv)) return spawnError(path, EINVAL);
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return spawnError(path, errno);
  UniqueFd ours(pair[0]);
  const UniqueFd theirs(pair[1]);
  DetachMapping mapping;
  if (!mapping.Build(path, argv)) return spawnError(path, errno);
  mapping.get()->gate = theirs.get();
  mapping.get()->callersEnd = ours.get();
  std::vector<char> stepStack(kStepStack);
  const DefaultChildSignal childSignal;
  const int step = ::clone(detachStep, stepStack.data() + stepStack.size(),
                           CLONE_VM | CLONE_VFORK | SIGCHLD, mapping.get());
  if (step < 0) return spawnError(path, errno);
  int status = 0;
  if (RetryOnEintr([&] { return ::waitpid(step, &status, 0); }) < 0)
    return Error::Wrap("wait", SystemError(errno));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return spawnError(path, EAGAIN);
  mapping.Keep();
  return DetachedStart(std::move(ours));
}

std::string SignalText(int sig) {
  if (sig >= 1 && sig <= static_cast<int>(std::size(kSignalTexts))) return kSignalTexts[sig - 1];
  return "signal " + std::to_string(sig);
}

}  // namespace kadence
