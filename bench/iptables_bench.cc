// The iptables check on the large bench host (network namespace vtbench,
// 20,000 filter rules): the listing's own time, and what the check adds on
// top of it: the scan for one address and for all, and a periodic pass
// (hash of every matching rule, compare with the last pass) over an
// unchanged table.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "check/ticker.h"
#include "check/iptables.h"
#include "vt/conf.h"
#include "vt/log.h"
#include "vt/pub.h"

namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kListingCommand = {"netns", "exec", "vtbench", "iptables", "-nvL", "-t", "filter"};

// The bench host's listing, read once.
const std::string& Listing() {
  static const std::string text = [] {
    auto got = check::TickerCommand(30s, "ip", kListingCommand);
    return got ? *got : std::string();
  }();
  return text;
}

class NullStream final : public vt::rpcStream {
 public:
  bool Send(const vt::Response&) override { return true; }
};

void BM_IptablesListing(benchmark::State& state) {
  for (auto _ : state) {
    auto got = check::TickerCommand(30s, "ip", kListingCommand);
    if (!got) {
      state.SkipWithError(got.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_IptablesListing)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ScanAllAddresses(benchmark::State& state) {
  if (Listing().empty()) {
    state.SkipWithError("no vtbench namespace");
    return;
  }
  size_t found = 0;
  for (auto _ : state) {
    found = 0;
    check::ScanIptables(Listing(), check::kAllAddresses,
                        [&](std::string_view, std::string_view, std::string_view) { found++; });
  }
  state.counters["rules"] = static_cast<double>(found);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Listing().size()));
}
BENCHMARK(BM_ScanAllAddresses)->Unit(benchmark::kMillisecond);

// One address: every DROP rule with packets goes through the address
// patterns.
void BM_ScanOneAddress(benchmark::State& state) {
  if (Listing().empty()) {
    state.SkipWithError("no vtbench namespace");
    return;
  }
  uint32_t dip = *vt::ConvertIPToInt("100.64.33.35");
  size_t found = 0;
  for (auto _ : state) {
    found = 0;
    check::ScanIptables(Listing(), dip, [&](std::string_view, std::string_view, std::string_view) { found++; });
  }
  state.counters["rules"] = static_cast<double>(found);
}
BENCHMARK(BM_ScanOneAddress)->Unit(benchmark::kMillisecond);

// A periodic pass after the first: every matching rule hashed and found in
// the last pass's set, nothing logged. The listing is handed over in
// memory, so this is the check's own cost.
void BM_PeriodicPassUnchanged(benchmark::State& state) {
  if (Listing().empty()) {
    state.SkipWithError("no vtbench namespace");
    return;
  }
  char tmpl[] = "/tmp/iptables_bench_XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  vt::Cfg().logpath = dir + "/";
  vt::LogInit(std::chrono::system_clock::now());
  check::Iptables check(1200, [] { return support::Result<std::string>(Listing()); });
  check.MatchIptablesRule(check::kAllAddresses, nullptr);
  for (auto _ : state) check.MatchIptablesRule(check::kAllAddresses, nullptr);
  vt::LogClose();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PeriodicPassUnchanged)->Unit(benchmark::kMillisecond);

// Check's scan with a reply: every rule formatted and sent.
void BM_CheckReply(benchmark::State& state) {
  if (Listing().empty()) {
    state.SkipWithError("no vtbench namespace");
    return;
  }
  check::Iptables check(1200, [] { return support::Result<std::string>(Listing()); });
  NullStream stream;
  for (auto _ : state) {
    vt::Reply reply{0, 7, &stream};
    check.Check(reply);
  }
}
BENCHMARK(BM_CheckReply)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
