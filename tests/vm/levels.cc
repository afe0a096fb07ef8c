// kadence_levels: prints the level table of this build (run-kadence/level.cc) as shell
// assignments, one list of the seven levels' values per column, for the guest checks
// (tests/vm/guest/lib.sh), so that they expect what the tool they test was built with.
#include <cstdio>
#include <string>

#include "run-kadence/level.h"

namespace {

// NAME="V1 ... V7": the column's value for each level, in order.
template <typename Column>
std::string column(const char* name, Column value) {
  std::string line = std::string(name) + "=\"";
  for (unsigned n = 1; n <= kadence::Level::kMax; ++n) {
    if (n > 1) line += ' ';
    line += std::to_string(value(kadence::IntensityOf(*kadence::Level::From(n))));
  }
  return line + "\"\n";
}

}  // namespace

int main() {
  using kadence::Intensity;
  const std::string text =
      "# The level table of the kadence build (run-kadence/level.cc), levels 1 to 7.\n" +
      column("LEVEL_CPU_PERCENT", [](const Intensity& i) { return i.cpu.percent; }) +
      column("LEVEL_NICE", [](const Intensity& i) { return i.cpu.nice; }) +
      column("LEVEL_IO_BPS", [](const Intensity& i) { return i.io.bytesPerSecond; }) +
      column("LEVEL_IO_IOPS", [](const Intensity& i) { return i.io.opsPerSecond; }) +
      column("LEVEL_IO_PRIORITY", [](const Intensity& i) { return i.io.priorityData; });
  return std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0 ? 1 : 0;
}
