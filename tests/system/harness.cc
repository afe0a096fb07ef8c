// Shell runs with captured streams for the system tests.
#include "tests/system/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

extern char** environ;

namespace kadence::systest {
namespace {

Outcome spawnCapture(std::vector<std::string> argv) {
  Outcome o;
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) return o;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  // Whatever the test runner left open must not reach the scripts: they check the descriptors
  // the command sees.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string("KADENCE=") + KADENCE_BINARY);
  env.push_back(std::string("PROBE=") + KADENCE_PROBE);
  env.push_back(std::string("NS=") + KADENCE_SYSTEM_DIR + "/ns.sh");
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(s.data());
  e.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc == 0) {
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* bufs[2] = {&o.out, &o.err};
    int open = 2;
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[65536];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          fds[i].fd = -1;
          --open;
        } else {
          bufs[i]->append(buf, static_cast<size_t>(n));
        }
      }
    }
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  return o;
}

}  // namespace

Outcome Sh(const std::string& script) { return spawnCapture({"/bin/bash", "-c", script}); }

Outcome InNamespace(const std::string& script) {
  return spawnCapture({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/bash",
                       "-c", "set -e; . \"$NS\"; set +e\n" + script});
}

bool IsRoot() { return ::geteuid() == 0; }

std::vector<std::string> Values(const std::string& probeOutput, const std::string& key) {
  std::vector<std::string> v;
  size_t pos = 0;
  while (pos < probeOutput.size()) {
    size_t end = probeOutput.find('\n', pos);
    if (end == std::string::npos) end = probeOutput.size();
    const std::string line = probeOutput.substr(pos, end - pos);
    if (line.rfind(key + "=", 0) == 0) v.push_back(line.substr(key.size() + 1));
    pos = end + 1;
  }
  return v;
}

std::string Value(const std::string& probeOutput, const std::string& key) {
  std::vector<std::string> v = Values(probeOutput, key);
  return v.empty() ? "" : v.front();
}

std::string UniqueKey(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return prefix + std::to_string(::getpid()) + "x" + std::to_string(counter++);
}

}  // namespace kadence::systest
