// Parse cost of the NIC-counter, SYN-queue and traffic-control checks
// against the time the host's tools take to print what they parse.
//
// Run as root with the large bench host up: the process joins the network
// namespace "vtbench" before anything else, so /proc/net/dev, `tc qdisc
// show` and `ethtool -S` are that host's (1,001 interfaces). Without the
// namespace it measures the machine's own, and says so.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unordered_set>

#include "check/ticker.h"
#include "check/ethtool.h"
#include "check/source.h"
#include "check/tc.h"
#include "check/tcpsyn.h"
#include "check/text.h"
#include "support/file.h"
#include "vt/conf.h"
#include "vt/log.h"
#include "vt/pub.h"

namespace {

using namespace std::chrono_literals;

// One veth of the bench host; every device there is a veth.
constexpr const char* kVeth = "vb0a";

struct Inputs {
  std::string netDev;    // /proc/net/dev
  std::string qdiscs;    // tc qdisc show
  std::string ethStats;  // ethtool -S vb0a
};
Inputs inputs;

std::string Must(support::Result<std::string> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message.c_str());
    std::exit(1);
  }
  return *r;
}

void BM_ReadProcNetDev(benchmark::State& state) {
  check::Source file = check::FileSource(check::kProcNetDevPath);
  for (auto _ : state) benchmark::DoNotOptimize(file());
}
BENCHMARK(BM_ReadProcNetDev);

// The whole file: the parser reads the 64 device lines a pass watches and
// stops there.
void BM_ParseProcNetDev(benchmark::State& state) {
  size_t parsed = 0;
  for (auto _ : state) {
    auto lines = check::ParseProcNetDev(inputs.netDev);
    parsed = lines.size();
    benchmark::DoNotOptimize(lines);
  }
  state.counters["interfaces"] = static_cast<double>(parsed);
  state.counters["per_interface"] = benchmark::Counter(
      static_cast<double>(state.iterations() * parsed), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ParseProcNetDev);

void BM_EthtoolTool(benchmark::State& state) {
  for (auto _ : state) {
    auto got = check::TickerCommand(5s, "ethtool", {"-S", kVeth});
    if (!got) state.SkipWithError(got.error().message.c_str());
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_EthtoolTool)->UseRealTime();

void BM_ParseEthtoolStats(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(check::ParseEthtoolStats(inputs.ethStats));
}
BENCHMARK(BM_ParseEthtoolStats);

// A steady pass of VtEthtool on the real /proc/net/dev: read, parse, no
// counter moved, and no `ethtool -S` run (a veth keeps neither statistic,
// so after the first pass its slot is not asked again that day).
void BM_EthtoolSteadyPass(benchmark::State& state) {
  check::VtEthtool e(1, check::FileSource(check::kProcNetDevPath),
                     [](const std::string&) { return check::EthtoolRun{inputs.ethStats}; });
  e.Perform();
  for (auto _ : state) e.Perform();
}
BENCHMARK(BM_EthtoolSteadyPass);

void BM_TcTool(benchmark::State& state) {
  for (auto _ : state) {
    auto got = check::TickerCommand(5s, "bash", {"-c", "tc qdisc show"});
    if (!got) state.SkipWithError(got.error().message.c_str());
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(inputs.qdiscs.size()));
}
BENCHMARK(BM_TcTool)->UseRealTime();

// What a pass does with the listing: the turned-on lines, their hashes and
// the set of this pass.
void BM_TcLinesAndHashes(benchmark::State& state) {
  for (auto _ : state) {
    std::unordered_set<int64_t> seen;
    for (std::string_view line : check::TcLines(inputs.qdiscs)) seen.insert(vt::SimpleHash(line));
    benchmark::DoNotOptimize(seen);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(inputs.qdiscs.size()));
}
BENCHMARK(BM_TcLinesAndHashes);

// A whole steady pass of Tc on the captured listing (nothing new to log).
void BM_TcSteadyPass(benchmark::State& state) {
  check::Tc t(1, check::TextSource(inputs.qdiscs));
  t.Perform();
  for (auto _ : state) t.Perform();
}
BENCHMARK(BM_TcSteadyPass);

// The SYN queue's count: the pipeline, and reading the number it prints.
void BM_SynCountTool(benchmark::State& state) {
  check::Source count = check::SynRecvCount();
  for (auto _ : state) {
    auto got = count();
    if (!got) state.SkipWithError(got.error().message.c_str());
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_SynCountTool)->UseRealTime();

void BM_ParseSynCount(benchmark::State& state) {
  const std::string output = "3\n";
  for (auto _ : state) benchmark::DoNotOptimize(check::ParseCatNumber(output));
}
BENCHMARK(BM_ParseSynCount);

}  // namespace

int main(int argc, char** argv) {
  int ns = ::open("/var/run/netns/vtbench", O_RDONLY | O_CLOEXEC);
  if (ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0) {
    std::fprintf(stderr, "measuring the bench host in network namespace vtbench\n");
  } else {
    std::fprintf(stderr, "no network namespace vtbench: measuring this machine's own network\n");
  }
  if (ns >= 0) ::close(ns);
  inputs.netDev = Must(support::ReadFile(check::kProcNetDevPath), "/proc/net/dev");
  inputs.qdiscs = Must(check::TickerCommand(5s, "bash", {"-c", "tc qdisc show"}), "tc qdisc show");
  inputs.ethStats = Must(check::TickerCommand(5s, "ethtool", {"-S", kVeth}), "ethtool -S");

  // The first passes log what they find; their logs go to a directory of
  // their own.
  char dir[] = "/tmp/vt_bench_XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  vt::Cfg().logpath = std::string(dir) + "/";
  vt::LogInit(std::chrono::system_clock::now());

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  vt::LogClose();
  std::filesystem::remove_all(dir);
  return 0;
}
