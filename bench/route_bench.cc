// Cost of the route check and the ARP lookups on a large host. Run inside
// the host's namespace so route -n and arp -n print its tables, e.g.
//
//   ip netns exec vtbench build/bench/route_bench
//
// The tools' own times (RouteN, ArpN) are the floor the check's figures
// compare with: a pass over an unchanged table is one route -n, a hash per
// line and one arp -n listing for every gateway.
//
// With VT_BENCH_ROUTES=N the canned benchmarks read a made-up table
// instead, shaped like the router bench host's (N /24 routes through four
// gateways, the last without a neighbour entry, a default route, 100 host
// routes, 20,000 neighbours), so the check's own share on a full table is
// measured without the namespace:
//
//   VT_BENCH_ROUTES=1000000 build/bench/route_bench --benchmark_filter=Canned
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "check/arp.h"
#include "check/ticker.h"
#include "check/route.h"
#include "check/text.h"
#include "support/ipv4.h"
#include "support/logger.h"
#include "vt/conf.h"
#include "vt/log.h"
#include "vt/pub.h"
#include "vt/reply.h"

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
    if (const char* n = getenv("VT_BENCH_ROUTES")) {
      MakeRouter(std::strtoul(n, nullptr, 10));
      return;
    }
    auto r = check::TickerCommand(10s, "route", {"-n"});
    auto a = check::TickerCommand(10s, "arp", {"-n"});
    if (r) routeText = *r;
    if (a) arpText = *a;
  }
  // route -n and arp -n as the router host prints them.
  void MakeRouter(size_t routes) {
    const char* gateways[] = {"10.64.0.18", "10.64.0.22", "10.64.0.26", "10.64.0.30"};
    const char* ifaces[] = {"vb4a", "vb5a", "vb6a", "vb7a"};
    char line[160];
    routeText = "Kernel IP routing table\n"
                "Destination     Gateway         Genmask         Flags Metric Ref    Use Iface\n";
    routeText += "0.0.0.0         10.64.0.18      0.0.0.0         UG    0      0        0 vb4a\n";
    for (size_t j = 0; j < routes; j++) {
      const uint32_t dst = 0x14000000u + 256u * static_cast<uint32_t>(j);
      const std::string d = support::FormatIPv4(dst);
      std::snprintf(line, sizeof line, "%-15s %-15s 255.255.255.0   UG    %-6d 0        0 %s\n", d.c_str(),
                    gateways[j % 4], j % 7 ? 0 : 100, ifaces[j % 4]);
      routeText += line;
    }
    for (int j = 0; j < 100; j++) {
      const std::string d = support::FormatIPv4(0xc6120000u + static_cast<uint32_t>(j));
      std::snprintf(line, sizeof line, "%-15s 0.0.0.0         255.255.255.255 UH    0      0        0 vb%da\n",
                    d.c_str(), j % 8);
      routeText += line;
    }
    arpText = "Address                  HWtype  HWaddress           Flags Mask            Iface\n";
    for (int g = 0; g < 3; g++) {
      std::snprintf(line, sizeof line, "%-24s ether   02:00:10:00:00:%02x   CM                    %s\n",
                    gateways[g], g, ifaces[g]);
      arpText += line;
    }
    for (int j = 0; j < 20000; j++) {
      const int k = j % 4, h = j / 4 + 2;
      std::snprintf(line, sizeof line, "10.%d.%d.%-18d ether   02:00:20:00:%02x:%02x   CM                    vb%da\n",
                    128 + k, h / 250, h % 250 + 2, (j >> 8) & 255, j & 255, k);
      arpText += line;
    }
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

// The findings of a Check: on the router host a quarter of the gateway
// routes go through the gateway without a neighbour entry.
void BM_CheckCanned(benchmark::State& state) {
  check::VtRoute route(kRouteSeconds, check::TextSource(S().routeText), check::TextSource(S().arpText));
  route.Perform();
  struct Count final : public vt::rpcStream {
    bool Send(const vt::Response&) override {
      sent++;
      return true;
    }
    size_t sent = 0;
  } stream;
  for (auto _ : state) {
    vt::Reply reply{0, 7, &stream};
    route.Check(reply);
  }
  state.counters["findings"] = static_cast<double>(stream.sent) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CheckCanned)->Unit(benchmark::kMillisecond);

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
