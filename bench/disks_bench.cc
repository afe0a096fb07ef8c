// disks_bench: the whole-disk listing read from sysfs beside the one read from lsblk's output.
//
// Usage: disks_bench check          both choices, one a line; exit status 1 when they differ
//        disks_bench loop N         N timed calls of each in this process, interleaved; prints
//                                   "label<TAB>median<TAB>p10<TAB>p90" in microseconds
//        disks_bench sysfs|lsblk    one call of that kind, then exit (a row for bench/interleave)
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "run-kadence/block_devices.h"
#include "run-kadence/whole_disks.h"

namespace {

using kadence::deviceID;
using kadence::Result;

std::string text(const Result<std::vector<deviceID>>& r) {
  if (!r) return "error: " + r.error().text();
  std::string s;
  for (const deviceID& d : *r) s += (s.empty() ? "" : " ") + kadence::DeviceNumber(d);
  return s;
}

double nowMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto k = static_cast<size_t>(std::lround(p * static_cast<double>(v.size() - 1)));
  return v[k];
}

int usage() {
  std::fputs("usage: disks_bench check | loop N | sysfs | lsblk\n", stderr);
  return 2;
}

}  // namespace

// Only a failed allocation throws here, and it may end a benchmark.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  if (argc < 2) return usage();
  const std::string_view mode = argv[1];
  if (mode == "sysfs") return kadence::WholeDisks() ? 0 : 1;
  if (mode == "lsblk") return kadence::blockDevices() ? 0 : 1;
  if (mode == "check") {
    const std::string sysfs = text(kadence::WholeDisks());
    const std::string lsblk = text(kadence::blockDevices());
    std::printf("sysfs\t%s\nlsblk\t%s\n", sysfs.c_str(), lsblk.c_str());
    return sysfs == lsblk ? 0 : 1;
  }
  if (mode != "loop" || argc < 3) return usage();
  const long rounds = std::strtol(argv[2], nullptr, 10);
  if (rounds < 1) return usage();
  struct Row {
    const char* label;
    std::function<bool()> run;
    std::vector<double> samples;
  };
  std::vector<Row> rows = {
      {"from sysfs", [] { return kadence::WholeDisks().has_value(); }, {}},
      {"from lsblk (start, wait, parse)", [] { return kadence::blockDevices().has_value(); }, {}},
  };
  for (long r = 0; r < rounds; ++r) {
    // Alternate which goes first, so that neither always follows the other's cache effects.
    for (size_t k = 0; k < rows.size(); ++k) {
      Row& row = rows[(k + static_cast<size_t>(r)) % rows.size()];
      const double t0 = nowMicros();
      if (!row.run()) {
        std::fprintf(stderr, "disks_bench: %s failed\n", row.label);
        return 1;
      }
      row.samples.push_back(nowMicros() - t0);
    }
  }
  for (const Row& row : rows)
    std::printf("%s\t%.1f\t%.1f\t%.1f\n", row.label, percentile(row.samples, 0.5),
                percentile(row.samples, 0.1), percentile(row.samples, 0.9));
  return 0;
}
