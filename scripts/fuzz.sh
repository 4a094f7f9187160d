#!/bin/bash
# Builds the fuzz targets of fuzz/ (clang-19, libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer) in build-fuzz, replays every checked-in
# corpus (fuzz/corpus/NAME/) once, then fuzzes each target for SECONDS
# (default 10; 0 only replays). Prints per target the runs, the coverage
# libFuzzer ended with (cov: edges, ft: features) and the findings.
#
# New inputs found go to build-fuzz/corpus/NAME/, so a later run goes on
# from them; the checked-in seeds are not touched. A crash, leak or hang
# stops that target and leaves its input in build-fuzz/findings/NAME/;
# the script then exits 1. Extra arguments after SECONDS go to libFuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-10}
shift || true
dir=${FUZZ_BUILD_DIR:-build-fuzz}
jobs=${JOBS:-$(nproc)}

launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B "$dir" -DVT_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-19 \
  "${launcher[@]}" >/dev/null
cmake --build "$dir" -j"$jobs" --target fuzzers

# The sanitizers find no symbolizer by themselves when only clang-19 is
# installed; any llvm-symbolizer reads clang-19's debug information.
symbolizer=
for s in llvm-symbolizer-19 llvm-symbolizer; do
  if command -v "$s" >/dev/null; then symbolizer=:external_symbolizer_path=$(command -v "$s"); break; fi
done
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}:abort_on_error=1$symbolizer
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}:halt_on_error=1$symbolizer
# Each run writes its findings into daily logs under a temporary directory.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export TMPDIR=$tmp

# -close_fd_mask=2: the configuration reader reports every odd value on
# standard error; libFuzzer and the sanitizers keep their own copy of it.
common=(-max_len=8192 -timeout=10 -rss_limit_mb=2048 -close_fd_mask=2)
targets=()
for src in fuzz/*_fuzzer.cc; do
  t=${src#fuzz/}
  targets+=("${t%_fuzzer.cc}")
done

failed=0
echo "== replay of the checked-in corpora"
for t in "${targets[@]}"; do
  seeds=(fuzz/corpus/"$t"/*)
  if ! "$dir/fuzz/${t}_fuzzer" "${common[@]}" "${seeds[@]}" >"$tmp/$t.replay" 2>&1; then
    echo "$t: replay FAILED"
    tail -n 40 "$tmp/$t.replay"
    failed=1
  else
    echo "$t: ${#seeds[@]} inputs replayed"
  fi
done
if ((seconds == 0)); then exit "$failed"; fi

echo "== fuzzing each target for $seconds s"
rows=()
for t in "${targets[@]}"; do
  mkdir -p "$dir/corpus/$t" "$dir/findings/$t"
  before=$(find "$dir/findings/$t" -type f | wc -l)
  status=0
  "$dir/fuzz/${t}_fuzzer" "${common[@]}" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$dir/findings/$t/" "$@" "$dir/corpus/$t" "fuzz/corpus/$t" >"$tmp/$t.log" 2>&1 ||
    status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$tmp/$t.log" | tail -n 1)
  last=$(grep -E '^#[0-9]+.*cov: ' "$tmp/$t.log" | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  findings=$(($(find "$dir/findings/$t" -type f | wc -l) - before))
  if ((status != 0)); then
    echo "$t: FAILED (exit $status)"
    grep -E 'ERROR|SUMMARY|runtime error|Test unit written|^    #[0-9]' "$tmp/$t.log" | head -n 40
    failed=1
    ((findings > 0)) || findings=1
  fi
  rows+=("$(printf '%-9s %12s %7s %7s %8s' "$t" "${runs:-?}" "${cov:-?}" "${ft:-?}" "$findings")")
done
printf '%-9s %12s %7s %7s %8s\n' target runs cov ft findings
printf '%s\n' "${rows[@]}"
exit "$failed"
