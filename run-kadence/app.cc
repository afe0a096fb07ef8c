// The entry and Run: one pass from the command line to the command or an exit status.
#include "run-kadence/app.h"

#include <unistd.h>

#include <memory>
#include <string_view>

#include "run-kadence/cgroup/fs.h"
#include "run-kadence/cgroup/layouts.h"
#include "run-kadence/clean.h"
#include "run-kadence/control.h"
#include "run-kadence/exec.h"
#include "run-kadence/krt.h"
#include "run-kadence/log.h"
#include "run-kadence/nice.h"
#include "run-kadence/os_release.h"
#include "run-kadence/priority_fallback.h"
#include "run-kadence/shared_reads.h"
#include "run-kadence/status.h"
#include "utils/fd.h"
#include "utils/os_release.h"

namespace kadence {

const char kUsage[] =
    "Usage:\n"
    "\n"
    "kadence show - print current available intensity backend.\n"
    "kadence run --intensity-io 3 --intensity-cpu 3 --key on-demand <cmd> <args> ... - run given "
    "command with arguments,\n"
    "\tusing specified key, IO and CPU intensity. Note: key and both CPU and IO intensity must be "
    "specified\n";

namespace {

void writeOut(int fd, std::string_view s) { (void)WriteAll(fd, s.data(), s.size()); }

// status and clean: they look at the groups of every layout, whatever method runs would get.
int operatorAction(const Config& config, const Key& key) {
  std::string out, err;
  int status = 1;
  Result<std::vector<std::unique_ptr<Manager>>> found = FindLayouts();
  if (!found) {
    err = config.Action + ": " + found.error().text() + "\n";
  } else {
    std::vector<const Manager*> layouts;
    for (const std::unique_ptr<Manager>& m : *found) layouts.push_back(m.get());
    status = config.Action == "status" ? StatusAction(layouts, key, config.json, &out, &err)
                                       : CleanAction(layouts, key, config.dryRun, &out, &err);
  }
  writeOut(STDOUT_FILENO, out);
  writeOut(STDERR_FILENO, err);
  return status;
}

}  // namespace

void Startup() {
  // Both release readers read the same files: through one shared handle each file is read from
  // disk once, and the second reader is handed exactly the bytes the first one was.
  const AppFs startupFs = SharedReads(OsFs());
  utils::InitOsRelease(startupFs);
  InitOsRelease(startupFs);
}

int Entry(int argc, char** argv) {
  logToSyslog(argc > 0 ? argv[0] : nullptr);

  std::string flagOutput;
  Result<Config> config = NewConfig(std::vector<std::string>(argv, argv + argc), &flagOutput);
  writeOut(STDERR_FILENO, flagOutput);
  if (!config) {
    writeOut(STDERR_FILENO, "failed to parse args: " + config.error().text() + "\n");
    writeOut(STDOUT_FILENO, kUsage);
    return 1;
  }
  const Key key(config->Key);
  if (IsOperatorAction(config->Action)) return operatorAction(*config, key);

  // The candidates in their fixed order; the first supported one limits the run.
  std::vector<std::unique_ptr<const Limiter>> candidates;
  candidates.push_back(std::make_unique<KRT>());
  for (std::unique_ptr<Manager>& layout : Layouts(key)) candidates.push_back(std::move(layout));
  candidates.push_back(std::make_unique<Nice>());
  const Limiter* limiter = nullptr;
  for (const std::unique_ptr<const Limiter>& candidate : candidates) {
    if (candidate->Supported()) {
      limiter = candidate.get();
      break;
    }
  }

  if (IsControlAction(config->Action) && limiter != nullptr) {
    std::string err;
    const int status = ControlAction(*limiter, *config, key, &err);
    writeOut(STDERR_FILENO, err);
    return status;
  }

  std::string out;
  Status err = Run(limiter, *config, EnvironmentList(), &out);
  writeOut(STDOUT_FILENO, out);
  if (!err) return 0;
  if (err->Is(ErrorKind::kCli)) {
    writeOut(STDERR_FILENO, err->text() + "\n");
    writeOut(STDOUT_FILENO, kUsage);
    return 1;
  }
  LogMessage(err->text());
  return 1;
}

Status Run(const Limiter* limiter, const Config& config, const std::vector<std::string>& env,
           std::string* out) {
  if (limiter == nullptr) return Error("limiting method not detected");
  if (config.Action == "show") {
    *out += limiter->Name();
    *out += '\n';
    return std::nullopt;
  }
  if (config.Action != "run") return Error("unknown action", ErrorKind::kCli);

  std::optional<DetachedStart> early =
      config.yield ? limiter->PrepareYield() : std::optional<DetachedStart>();
  // A loop started later goes back where this process was before it joined a group (one made
  // now is there already).
  std::string origin = "/";
  if (config.yield && !early) {
    if (Result<std::string> own = ownGroup("")) origin = *own;
  }
  LimitResult r = limiter->Limit(config.IntensityCPU, config.IntensityIO, config.TailArgs);
  if (!r.err && config.yield) {
    if (Status err =
            limiter->Yield(config.IntensityCPU, config.IntensityIO, origin, std::move(early)))
      LogMessage("could not yield: " + err->text() + "; the levels' limits stay fixed");
  } else {
    // What was started for a yield that will not happen gives up before the command runs.
    early.reset();
  }
  if (r.err) {
    std::string line = "failed to apply limits: " + r.err->text();
    // What the group could not hold, the run's priorities stand in for.
    if (r.unapplied.cpu || r.unapplied.io) {
      const Intensity intensity{IntensityOf(config.IntensityCPU).cpu,
                                IntensityOf(config.IntensityIO).io};
      line +=
          "; applied instead: " + FallBackToPriorities(intensity, r.unapplied.cpu, r.unapplied.io);
    }
    LogMessage(line);
  }
  return executor(r.cmd.path, r.cmd.args, env);
}

}  // namespace kadence
