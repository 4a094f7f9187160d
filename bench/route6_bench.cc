// Cost of path detection's IPv6 route lookups on a host with a full IPv6
// table. Needs root: builds its own network namespace "vtb6-PID" with a veth
// pair and VT_BENCH_ROUTES6 (default 200,000) /48 routes in the main table
// through a link-local router (`ip -6 -batch`), plus a default route, a
// route that only table 100 holds by a rule, and a blackhole route; joins
// it, and deletes it at the end.
//
//   build/bench/route6_bench
//
// Matched: a target the main table covers (one matched-route request).
// ByRule: a target a rule leads to table 100, so main is read (streamed,
// filtered by the kernel, only the best route kept). Blackhole: the lookup
// is refused, so main is read too: whole while the host has a rule of its
// own (WithRules), only its blackhole routes under the default rules
// (DefaultRules, run after the rule is deleted). KernelRoute: `ip -6 route
// get`'s answer.
// The counters give the peak RSS in KiB before the first lookup and after
// the last.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "link/route6.h"
#include "support/address.h"

namespace {

std::string gNamespace;

long PeakRssKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

bool Sh(const std::string& command) { return std::system(command.c_str()) == 0; }

bool BuildHost(long routes) {
  gNamespace = "vtb6-" + std::to_string(::getpid());
  const std::string batch = "/tmp/" + gNamespace + ".batch";
  {
    std::ofstream out(batch);
    for (long i = 0; i < routes; i++) {
      char line[96];
      std::snprintf(line, sizeof line, "route add 2a00:%lx:%lx::/48 via fe80::1 dev a0\n", (i >> 16) & 0xffff,
                    i & 0xffff);
      out << line;
    }
  }
  const std::string in = "ip netns exec " + gNamespace + " ";
  const bool ok = Sh("ip netns add " + gNamespace) && Sh(in + "ip link add a0 type veth peer name b0") &&
                  Sh(in + "ip link set lo up") && Sh(in + "ip link set a0 up") && Sh(in + "ip link set b0 up") &&
                  Sh(in + "ip -6 addr add 2001:db8::1/64 dev a0 nodad") &&
                  Sh(in + "ip -6 route add default via fe80::1 dev a0") &&
                  Sh(in + "ip -6 route add 2001:db8:5::/48 via fe80::2 dev a0 table 100") &&
                  Sh(in + "ip -6 rule add to 2001:db8:5::/48 table 100 pref 100") &&
                  Sh(in + "ip -6 route add blackhole 2001:db8:2::/48") && Sh(in + "ip -6 -batch " + batch);
  std::remove(batch.c_str());
  if (!ok) return false;
  const int fd = ::open(("/run/netns/" + gNamespace).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool joined = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return joined;
}

void Lookup(benchmark::State& state, const char* text) {
  const auto target = support::ParseAddress(text);
  if (!target) {
    state.SkipWithError("bad target");
    return;
  }
  state.counters["rss_before_KiB"] = static_cast<double>(PeakRssKiB());
  for (auto _ : state) {
    auto got = vtlink::LookUpMainRoute6(*target);
    if (!got) {
      state.SkipWithError(got.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(got);
  }
  state.counters["rss_after_KiB"] = static_cast<double>(PeakRssKiB());
}

void BM_MainRoute6Matched(benchmark::State& state) { Lookup(state, "2a00:1:2345::7"); }
void BM_MainRoute6ByRule(benchmark::State& state) { Lookup(state, "2001:db8:5::7"); }
void BM_MainRoute6BlackholeWithRules(benchmark::State& state) { Lookup(state, "2001:db8:2::7"); }
void BM_MainRoute6BlackholeDefaultRules(benchmark::State& state) {
  // The namespace's own rule goes (this thread is in the namespace, and so
  // is the ip it starts): the kernel's default rules remain.
  static const bool removed = Sh("ip -6 rule del to 2001:db8:5::/48 table 100 pref 100");
  if (!removed) {
    state.SkipWithError("ip -6 rule del failed");
    return;
  }
  Lookup(state, "2001:db8:2::7");
}

void BM_KernelRoute6(benchmark::State& state) {
  const auto target = support::ParseAddress("2a00:1:2345::7");
  for (auto _ : state) benchmark::DoNotOptimize(vtlink::LookUpKernelRoute6(*target));
}

BENCHMARK(BM_MainRoute6Matched)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MainRoute6ByRule)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MainRoute6BlackholeWithRules)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MainRoute6BlackholeDefaultRules)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KernelRoute6)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* n = std::getenv("VT_BENCH_ROUTES6");
  if (!BuildHost(n != nullptr ? std::atol(n) : 200000)) {
    std::fprintf(stderr, "route6_bench: could not build namespace %s (needs root)\n", gNamespace.c_str());
    (void)Sh("ip netns del " + gNamespace + " 2>/dev/null");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  (void)Sh("ip netns del " + gNamespace);
  return 0;
}
