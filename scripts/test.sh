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

configure() {  # configure DIR SANITIZE
  # A warning fails the build: the tree has none, and a new one is seen.
  # The benchmarks are built (so kept compiling) in the plain tree only.
  local bench=ON
  [[ -z $2 ]] || bench=OFF
  cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_SANITIZE="$2" -DVT_BENCH=$bench \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "${launcher[@]}" >/dev/null
}

build() {  # build DIR SANITIZE [TARGETS...]
  local dir=$1 san=$2
  shift 2
  configure "$dir" "$san"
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

echo "== ThreadSanitizer (the tests labelled tsan)"
# Each test's target has the test's name (vt_add_test), so the label also
# says what to build.
configure build-tsan "thread"
# -FA: not the fixtures that every test requires (the host files'
# snapshot and compare), which are scripts, not targets; ctest still runs
# them around the tests below.
mapfile -t tsan_tests < <(cd build-tsan && ctest -N -L '^tsan$' -FA '.*' | sed -n 's/^ *Test *#[0-9]*: *//p')
((${#tsan_tests[@]})) || { echo "no test is labelled tsan" >&2; exit 1; }
build build-tsan "thread" "${tsan_tests[@]}"
(cd build-tsan && ctest -j"$jobs" -L '^tsan$')

echo "== fuzz targets (clang-19, libFuzzer, AddressSanitizer + UndefinedBehaviorSanitizer)"
JOBS=$jobs scripts/fuzz.sh "${FUZZ_SECONDS:-8}"
