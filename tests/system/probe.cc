// The command the system tests run under kadence: it reports what it inherited, one
// "key=value" line each, then exits with the status given as its first argument (default 0).
// The report goes to standard output, or to the file $PROBE_REPORT names (opened after the
// descriptors were looked at), so that a probe started with standard output closed reports too.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

extern char** environ;

namespace {

std::string statusField(const std::string& name) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      std::string v = line.substr(name.size() + 1);
      return v.substr(v.find_first_not_of(" \t"));
    }
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  std::ostringstream report;
  std::ostream& out = report;
  out << "pid=" << ::getpid() << "\n";
  errno = 0;
  out << "nice=" << ::getpriority(PRIO_PROCESS, 0) << "\n";
  out << "ioprio=" << ::syscall(SYS_ioprio_get, 1, 0) << "\n";

  std::string fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
      fds += (fds.empty() ? "" : ",") + std::string(e->d_name);
    }
    ::closedir(d);
  }
  out << "fds=" << fds << "\n";
  // What the standard streams are: "pipe:[N]", a path, ... or "closed".
  for (int fd = 0; fd <= 2; ++fd) {
    char target[4096];
    const ssize_t n =
        ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    out << "fd" << fd << "="
        << (n < 0 ? std::string("closed") : std::string(target, static_cast<size_t>(n))) << "\n";
  }

  std::ifstream cg("/proc/self/cgroup");
  std::string line;
  while (std::getline(cg, line)) out << "cgroup=" << line << "\n";

  out << "sigblk=" << statusField("SigBlk") << "\n";
  out << "sigign=" << statusField("SigIgn") << "\n";
  for (int i = 0; i < argc; ++i) out << "argv=" << argv[i] << "\n";
  for (char** e = environ; *e != nullptr; ++e) out << "env=" << *e << "\n";
  if (const char* file = std::getenv("PROBE_REPORT")) {
    std::ofstream(file) << report.str();
  } else {
    std::cout << report.str();
    std::cout.flush();
  }
  return argc > 1 ? std::atoi(argv[1]) : 0;
}
