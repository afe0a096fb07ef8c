#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in a build directory of their own and runs each for a
# bounded time; prints per target the executions and any finding, and fails on a finding.
#
#   fuzz/run.sh [SECONDS] [TARGET...]      (default 20 seconds, every target)
#
# Environment: CXX (clang++-14 or clang++ by default), KADENCE_FUZZ_BUILD (build directory,
# default build-fuzz), CMAKE_FLAGS (extra configure arguments, e.g. warnings as errors).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${KADENCE_FUZZ_BUILD:-$src/build-fuzz}
seconds=${1:-20}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] ||
  targets=(config os_release block_devices cgroup quote path key whole_disks bus_message)

if [ -z "${CXX:-}" ]; then
  CXX=$(command -v clang++-14 || command -v clang++ || true)
fi
if [ -z "$CXX" ]; then
  echo "fuzz: no clang++ found (Debian: apt-get install clang)" >&2
  exit 2
fi
runtime="$("$CXX" -print-resource-dir)/lib/linux/libclang_rt.fuzzer-$(uname -m).a"
if [ ! -f "$runtime" ]; then
  echo "fuzz: libFuzzer runtime $runtime missing (Debian: apt-get install libclang-rt-14-dev)" >&2
  exit 2
fi

# The sanitizer runtimes cannot be linked statically, hence no static binary here.
# shellcheck disable=SC2086  # CMAKE_FLAGS holds several arguments
cmake -S "$src" -B "$build" -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKADENCE_FUZZ=ON -DKADENCE_TESTS=OFF -DKADENCE_STATIC=OFF \
  ${CMAKE_FLAGS:-} >/dev/null
cmake --build "$build" -j"$(nproc)" --target kadence_fuzzers

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=0
summary=()
for t in "${targets[@]}"; do
  bin="$build/fuzz/${t}_fuzz"
  seeds="$src/fuzz/corpus/$t"
  # New inputs go into the build directory; the seeds in the repository stay as they are.
  corpus="$build/corpus/$t"
  artifacts="$build/artifacts/$t/"
  log="$build/$t.log"
  mkdir -p "$corpus" "$artifacts"
  echo "=== $t: ${seconds}s"
  status=0
  "$bin" "$corpus" "$seeds" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -use_value_profile=1 -artifact_prefix="$artifacts" >"$log" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if [ "$status" -eq 0 ]; then
    summary+=("$t: ${execs:-?} executions, no finding")
  else
    failed=1
    found=$(grep -m1 -E '^(==[0-9]+==ERROR|SUMMARY|.*property violated|.*runtime error)' "$log" ||
      echo "exit status $status")
    input=$(sed -n 's/.*Test unit written to //p' "$log" | tail -n 1)
    summary+=("$t: ${execs:-?} executions, FINDING: $found; input: ${input:-none}; log: $log")
    tail -n 40 "$log"
  fi
done

echo
echo "=== fuzzing summary"
printf '%s\n' "${summary[@]}"
exit "$failed"
