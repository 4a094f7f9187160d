// Cost of the route check and the ARP lookups on a large host. Run inside
// the host's namespace so route -n and arp -n print its tables, e.g.
//
//   ip netns exec vtbench build/bench/route_bench
//
// The tools' own times (RouteN, ArpN) are the floor the check's figures
// compare with: a pass over an unchanged table is one route -n, a hash per
// line and one arp -n listing for every gateway.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "check/arp.h"
#include "check/command.h"
#include "check/route.h"
#include "check/text.h"
#include "support/logger.h"
#include "vt/conf.h"
#include "vt/log.h"
#include "vt/pub.h"

namespace {

using namespace std::chrono_literals;

constexpr int64_t kRouteSeconds = 1800;  // the route setting's default

// Self-log texts go nowhere; the daily logs to a temporary directory.
class Discard final : public support::Printer {
 public:
  void Write(std::string) override {}
};

struct Setup {
  Setup() {
    support::SetSelfLog(std::make_unique<Discard>());
    support::SetSelfLogLevel(2);
    std::string pattern = "/tmp/vt_route_bench_XXXXXX";
    dir = mkdtemp(pattern.data());
    vt::Cfg().logpath = dir + "/";
    vt::LogInit(std::chrono::system_clock::now());
    auto r = check::TickerCommand(10s, "route", {"-n"});
    auto a = check::TickerCommand(10s, "arp", {"-n"});
    if (r) routeText = *r;
    if (a) arpText = *a;
  }
  ~Setup() {
    vt::LogClose();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::string routeText;
  std::string arpText;
};

Setup& S() {
  static Setup s;
  return s;
}

void Counters(benchmark::State& state) {
  state.counters["lines"] = static_cast<double>(check::Lines(S().routeText, check::LastLine::kSkipUnterminated).size());
  state.counters["neighbours"] =
      static_cast<double>(check::Lines(S().arpText, check::LastLine::kSkipUnterminated).size());
}

void BM_RouteN(benchmark::State& state) {
  for (auto _ : state) {
    auto got = check::TickerCommand(10s, "route", {"-n"});
    if (!got) state.SkipWithError(got.error().message.c_str());
    benchmark::DoNotOptimize(got);
  }
  Counters(state);
}
BENCHMARK(BM_RouteN)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ArpN(benchmark::State& state) {
  for (auto _ : state) {
    auto got = check::TickerCommand(10s, "arp", {"-n"});
    if (!got) state.SkipWithError(got.error().message.c_str());
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_ArpN)->UseRealTime()->Unit(benchmark::kMillisecond);

// The real pass over a table that has not changed since the last one:
// route -n, a hash and compare per line, one arp -n, every gateway looked up.
void BM_PassUnchanged(benchmark::State& state) {
  S();
  check::VtRoute route(kRouteSeconds);
  route.Perform();
  for (auto _ : state) route.Perform();
  Counters(state);
}
BENCHMARK(BM_PassUnchanged)->UseRealTime()->Unit(benchmark::kMillisecond);

// A first reading after Init: the old entries no longer count, so the table
// is read twice (route -n twice, every line parsed once) and then checked.
void BM_PassFirstReading(benchmark::State& state) {
  S();
  check::VtRoute route(kRouteSeconds);
  route.Perform();
  for (auto _ : state) {
    route.Init();
    route.Perform();
  }
}
BENCHMARK(BM_PassFirstReading)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same passes over the captured output, without the tools: what the
// check itself adds to them.
void BM_PassUnchangedCanned(benchmark::State& state) {
  check::VtRoute route(kRouteSeconds, check::TextSource(S().routeText), check::TextSource(S().arpText));
  route.Perform();
  for (auto _ : state) route.Perform();
  Counters(state);
}
BENCHMARK(BM_PassUnchangedCanned)->Unit(benchmark::kMillisecond);

void BM_PassFirstReadingCanned(benchmark::State& state) {
  check::VtRoute route(kRouteSeconds, check::TextSource(S().routeText), check::TextSource(S().arpText));
  route.Perform();
  for (auto _ : state) {
    route.Init();
    route.Perform();
  }
}
BENCHMARK(BM_PassFirstReadingCanned)->Unit(benchmark::kMillisecond);

// Reading the output alone: every line split off and hashed, as an
// unchanged table is compared.
void BM_ReadAndHashRouteOutput(benchmark::State& state) {
  const std::string& text = S().routeText;
  for (auto _ : state) {
    int64_t sum = 0;
    check::ForEachLine(text, check::LastLine::kSkipUnterminated, [&](std::string_view line) {
      sum += vt::SimpleHash(line);
      return true;
    });
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  Counters(state);
}
BENCHMARK(BM_ReadAndHashRouteOutput)->Unit(benchmark::kMillisecond);

// Every route line parsed into an entry (the hash included).
void BM_ParseRouteOutput(benchmark::State& state) {
  const std::string& text = S().routeText;
  for (auto _ : state) {
    size_t n = 0;
    check::ForEachLine(text, check::LastLine::kSkipUnterminated, [&](std::string_view line) {
      if (n++ >= 2) benchmark::DoNotOptimize(check::ParseRouteLine(line));
      return true;
    });
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseRouteOutput)->Unit(benchmark::kMillisecond);

// The lookup path detection makes, over the whole table: a host route near
// the end, an address only the default route covers, one in a /30.
void BM_FetchFib(benchmark::State& state) {
  check::VtRoute route(kRouteSeconds, check::TextSource(S().routeText), check::TextSource(S().arpText));
  route.Perform();
  const uint32_t addresses[] = {*vt::ConvertIPToInt("198.18.5.215"), *vt::ConvertIPToInt("8.8.8.8"),
                                *vt::ConvertIPToInt("10.64.0.5")};
  size_t i = 0;
  for (auto _ : state) {
    auto e = route.FetchFib(addresses[i++ % 3]);
    benchmark::DoNotOptimize(e);
  }
  Counters(state);
}
BENCHMARK(BM_FetchFib)->Unit(benchmark::kMicrosecond);

// One arp -n listing turned into the lookup every gateway is asked of.
void BM_ArpEntries(benchmark::State& state) {
  for (auto _ : state) {
    check::ArpEntries entries(S().arpText);
    benchmark::DoNotOptimize(entries.Has("10.64.0.18"));
  }
  Counters(state);
}
BENCHMARK(BM_ArpEntries)->Unit(benchmark::kMicrosecond);

// Detect's single lookup: its own arp -n.
void BM_HasArp(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(check::HasArp("10.64.0.18"));
}
BENCHMARK(BM_HasArp)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
