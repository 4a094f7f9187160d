// Cost of running host commands through the runner: the fixed price of a
// spawn, reap and pipe, how it grows with the output, and how calls on
// several threads at once get along.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "check/ticker.h"

namespace {

using namespace std::chrono_literals;

void BM_TickerCommandTrue(benchmark::State& state) {
  for (auto _ : state) {
    auto got = check::TickerCommand(5s, "true", {});
    if (!got) state.SkipWithError(got.error().message.c_str());
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_TickerCommandTrue)->UseRealTime();
BENCHMARK(BM_TickerCommandTrue)->UseRealTime()->Threads(2)->Threads(8);

// The shape of most checks: a short pipeline through bash.
void BM_TickerCommandBashPipeline(benchmark::State& state) {
  for (auto _ : state) {
    auto got = check::TickerCommand(5s, "bash", {"-c", "echo a b c | wc -w"});
    if (!got) state.SkipWithError(got.error().message.c_str());
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_TickerCommandBashPipeline)->UseRealTime();

// Output size from a few lines up to a large sysctl listing and beyond.
void BM_TickerCommandOutputSize(benchmark::State& state) {
  const std::string bytes = std::to_string(state.range(0));
  for (auto _ : state) {
    auto got = check::TickerCommand(10s, "head", {"-c", bytes, "/dev/zero"});
    if (!got) state.SkipWithError(got.error().message.c_str());
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TickerCommandOutputSize)->UseRealTime()->RangeMultiplier(16)->Range(1 << 10, 16 << 20);

// The exit watch without pidfd, as on kernels before 5.3.
void BM_TickerCommandTruePolling(benchmark::State& state) {
  support::internal::SetPidfdEnabled(false);
  for (auto _ : state) {
    auto got = check::TickerCommand(5s, "true", {});
    if (!got) state.SkipWithError(got.error().message.c_str());
    benchmark::DoNotOptimize(got);
  }
  support::internal::SetPidfdEnabled(true);
}
BENCHMARK(BM_TickerCommandTruePolling)->UseRealTime();

// The checks' /proc number reads: cat with its time-out and small bound.
void BM_TickerCommandCatNumber(benchmark::State& state) {
  for (auto _ : state) {
    auto got = check::TickerCommand(5s, "cat", {"/proc/sys/kernel/pid_max"}, check::kNumberOutputLimit);
    if (!got) state.SkipWithError(got.error().message.c_str());
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_TickerCommandCatNumber)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
