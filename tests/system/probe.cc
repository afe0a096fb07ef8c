// The command the system tests run under kadence: it reports what it inherited, one
// "key=value" line each, then exits with the status given as its first argument (default 0).
#include <dirent.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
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
  std::cout << "pid=" << ::getpid() << "\n";
  errno = 0;
  std::cout << "nice=" << ::getpriority(PRIO_PROCESS, 0) << "\n";
  std::cout << "ioprio=" << ::syscall(SYS_ioprio_get, 1, 0) << "\n";

  std::string fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
      fds += (fds.empty() ? "" : ",") + std::string(e->d_name);
    }
    ::closedir(d);
  }
  std::cout << "fds=" << fds << "\n";

  std::ifstream cg("/proc/self/cgroup");
  std::string line;
  while (std::getline(cg, line)) std::cout << "cgroup=" << line << "\n";

  std::cout << "sigblk=" << statusField("SigBlk") << "\n";
  std::cout << "sigign=" << statusField("SigIgn") << "\n";
  for (int i = 0; i < argc; ++i) std::cout << "argv=" << argv[i] << "\n";
  for (char** e = environ; *e != nullptr; ++e) std::cout << "env=" << *e << "\n";
  std::cout.flush();
  return argc > 1 ? std::atoi(argv[1]) : 0;
}
