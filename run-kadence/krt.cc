// The kernel-container limiter: limits of container 255 and the wrapper that enters it.
#include "run-kadence/krt.h"

#include <optional>
#include <string>

#include "run-kadence/os_release.h"

namespace kadence {
namespace {

constexpr char kListFile[] = "/proc/krt/list";
constexpr char kWrapper[] = "/bin/krt_suwrapper";
// Every run addresses the same container.
constexpr char kContainer[] = "255";

// Indexed by level; entry 0 is unused, levels outside 1..7 have no entry.
constexpr int64_t krtIntensityCPU[] = {0, 20, 34, 48, 62, 76, 90, 100};
constexpr int64_t krtIntensityIO[] = {0,       1048576,  2097152,  5242880,
                                      7340032, 10485760, 12582912, 314572800};
constexpr int64_t krtIntensityIOPS[] = {0, 1024, 2048, 3072, 4096, 5120, 6144, 7168};

template <size_t N>
std::optional<int64_t> lookup(const int64_t (&table)[N], uint8_t level) {
  if (level < 1 || level >= N) return std::nullopt;
  return table[level];
}

}  // namespace

LimitResult KRT::Limit(uint8_t cpu, uint8_t io, const std::vector<std::string>& args) const {
  if (args.empty()) return emptyCommand();
  LimitResult plain{MakeCommand(args[0], {args.begin() + 1, args.end()}), std::nullopt};

  const std::optional<int64_t> speed = lookup(krtIntensityCPU, cpu);
  if (!speed) {
    plain.err = Error(undefinedLevel("CPU", cpu, "krt"));
    return plain;
  }
  const std::optional<int64_t> bandwidth = lookup(krtIntensityIO, io);
  if (!bandwidth) {
    plain.err = Error(undefinedLevel("IO", io, "krt"));
    return plain;
  }
  const std::optional<int64_t> iops = lookup(krtIntensityIOPS, io);
  if (!iops) {
    plain.err = Error(undefinedLevel("IOPS", io, "krt"));
    return plain;
  }
  if (Status err = applyLimits(*speed, *bandwidth, *iops)) {
    plain.err = std::move(err);
    return plain;
  }

  // The wrapper gets the command exactly as written; it does its own lookup inside the
  // container.
  Command wrapped{kWrapper, {kWrapper}, false};
  std::vector<std::string> rest = wrapArgs(args);
  wrapped.args.insert(wrapped.args.end(), std::make_move_iterator(rest.begin()),
                      std::make_move_iterator(rest.end()));
  return {std::move(wrapped), std::nullopt};
}

bool KRT::Supported() const {
  // The release map is consulted only on a kernel that offers the containers.
  if (!FileExists(kListFile)) return false;
  return OsName() == "tarnwoodos";
}

Status KRT::applyLimits(int64_t cpu, int64_t io, int64_t iops) const {
  const std::string& tool = controlTool_;
  // C++ integer division truncates toward zero, so the tool gets whole KiB per second.
  const Command cmd{
      tool,
      {tool, "set", kContainer, "--speed=" + std::to_string(cpu) + "%",
       "--io=" + std::to_string(io / 1024), "--iops=" + std::to_string(iops), "--vmem=0",
       "--pmem=0", "--nproc=0", "--maxEntryProcs=0", "--save-all-parameters"},
      false};
  std::string stderrText;
  Status run = RunChild(cmd, nullptr, &stderrText);
  if (!run) return std::nullopt;
  // The tool's own words come after the run failure, untrimmed and possibly empty.
  std::string text = "could not limit with krt: " + run->text() + ": " + stderrText;
  return Error(std::move(text), std::move(*run));
}

std::vector<std::string> KRT::wrapArgs(const std::vector<std::string>& args) const {
  std::vector<std::string> wrapped{"-n", kContainer};
  wrapped.insert(wrapped.end(), args.begin(), args.end());
  return wrapped;
}

}  // namespace kadence
