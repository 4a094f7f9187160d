#!/bin/bash
# Builds and runs the whole test suite: plain, then under AddressSanitizer
# with UndefinedBehaviorSanitizer, then the threaded units under
# ThreadSanitizer, then the fuzz targets (every checked-in corpus replayed,
# then FUZZ_SECONDS, default 8, of fuzzing each). Needs root (the
# end-to-end tests use namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh >/dev/null

jobs=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# Four builds of the same tree on a small machine: ccache lets a rerun (or a
# fresh checkout elsewhere) reuse what an earlier run compiled.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
fi

build() {  # build DIR SANITIZE [TARGETS...]
  local dir=$1 san=$2
  shift 2
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_SANITIZE="$san" "${launcher[@]}" >/dev/null
  if (($#)); then
    cmake --build "$dir" -j"$jobs" --target "$@"
  else
    cmake --build "$dir" -j"$jobs"
  fi
}

echo "== plain build"
build build-test ""
(cd build-test && ctest -j"$jobs")

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
build build-asan "address,undefined"
(cd build-asan && ctest -j"$jobs")

echo "== ThreadSanitizer (threaded units)"
tsan_tests=(command_test check_test scheduler_test text_test conntrack_test backlog_test daycycle_test log_test interface_test sysctl_test ethtool_test arp_test route_test iptables_test tcpsyn_test tc_test ping_test link_test watchdog_test)
build build-tsan "thread" "${tsan_tests[@]}"
(cd build-tsan && ctest -j"$jobs" -R "^($(IFS='|'; echo "${tsan_tests[*]}"))\$")

echo "== fuzz targets (clang-19, libFuzzer, AddressSanitizer + UndefinedBehaviorSanitizer)"
JOBS=$jobs scripts/fuzz.sh "${FUZZ_SECONDS:-8}"
