// systemd-join KEY CPU_PERCENT BYTES_PER_SEC IOPS COMMAND [ARG...]: joins the key's systemd scope
// the way a run on a systemd host does, logs a failure under the tag kadence as the tool does,
// then becomes the command. Lets the systemd guest test the scope path on its own.
#include <unistd.h>

#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "run-kadence/cgroup/systemd.h"
#include "run-kadence/config.h"
#include "run-kadence/exec.h"
#include "run-kadence/log.h"

namespace {

int64_t number(std::string_view s) {
  int64_t v = -1;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    const char usage[] = "usage: systemd-join KEY CPU_PERCENT BYTES_PER_SEC IOPS COMMAND...\n";
    (void)kadence::WriteAll(STDERR_FILENO, usage, sizeof usage - 1);
    return 2;
  }
  kadence::logToSyslog("kadence");
  const kadence::CpuIntensity cpu{number(argv[2]), 0};
  const kadence::IoIntensity io{number(argv[3]), number(argv[4]), 0};
  if (kadence::Status err =
          kadence::JoinSystemdScope(kadence::Key(kadence::parseSubsliceKey(argv[1])), cpu, io))
    kadence::LogMessage("failed to apply limits: " + err->text());
  const kadence::Command cmd =
      kadence::MakeCommand(argv[5], std::vector<std::string>(argv + 6, argv + argc));
  const kadence::Error err = kadence::Execve(cmd.path, cmd.args, kadence::EnvironmentList());
  kadence::LogMessage(err.text());
  return 1;
}
