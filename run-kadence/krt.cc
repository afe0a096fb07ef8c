// The kernel-container limiter: limits of container 255 and the wrapper that enters it.
#include "run-kadence/krt.h"

#include <iterator>
#include <string>

#include "run-kadence/os_release.h"
#include "utils/fs.h"

namespace kadence {
namespace {

constexpr char kListFile[] = "/proc/krt/list";
constexpr char kWrapper[] = "/bin/krt_suwrapper";
// Every run addresses the same container.
constexpr char kContainer[] = "255";

}  // namespace

bool KRT::Supported() const {
  // The release map is consulted only on a kernel that offers the containers.
  if (!appFs.exists(kListFile)) return false;
  return OsName() == "tarnwoodos";
}

Status KRT::applyLimits(const CpuIntensity& cpu, const IoIntensity& io) const {
  const std::string& tool = controlTool_;
  // C++ integer division truncates toward zero, so the tool gets whole KiB per second.
  const Command cmd{tool,
                    {tool, "set", kContainer, "--speed=" + std::to_string(cpu.percent) + "%",
                     "--io=" + std::to_string(io.bytesPerSecond / 1024),
                     "--iops=" + std::to_string(io.opsPerSecond), "--vmem=0", "--pmem=0",
                     "--nproc=0", "--maxEntryProcs=0", "--save-all-parameters"},
                    false};
  std::string stderrText;
  Status run = RunChild(cmd, nullptr, &stderrText);
  if (!run) return std::nullopt;
  // The tool's own words come after the run failure, untrimmed and possibly empty.
  std::string text = "could not limit with krt: " + run->text() + ": " + stderrText;
  return Error(std::move(text), std::move(*run));
}

Status KRT::Change(const LevelChange& change) const {
  if (!change.cpu || !change.io)
    return Error("krt sets container 255 as a whole: give both --intensity-cpu and --intensity-io");
  return applyLimits(IntensityOf(*change.cpu).cpu, IntensityOf(*change.io).io);
}

Command KRT::wrap(Command /*command*/, const std::vector<std::string>& args) const {
  Command wrapped{kWrapper, {kWrapper}, false};
  std::vector<std::string> rest = wrapArgs(args);
  wrapped.args.insert(wrapped.args.end(), std::make_move_iterator(rest.begin()),
                      std::make_move_iterator(rest.end()));
  return wrapped;
}

std::vector<std::string> KRT::wrapArgs(const std::vector<std::string>& args) const {
  std::vector<std::string> wrapped{"-n", kContainer};
  wrapped.insert(wrapped.end(), args.begin(), args.end());
  return wrapped;
}

}  // namespace kadence
