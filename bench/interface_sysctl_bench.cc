// Cost of the sysctl drift check's reading of `sysctl -a` and of the
// interface check's link dump, on the large host in network namespace
// "vtbench" (1,001 interfaces, 123,569 net.* lines). The tool's own time is
// measured once at start and printed, to set the parse cost against it.
//
//   build/bench/interface_sysctl_bench       # as root, with vtbench up
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "check/ticker.h"
#include "check/interface.h"
#include "check/sysctl.h"
#include "vt/pub.h"

namespace {

using namespace std::chrono_literals;

// `ip netns exec vtbench sysctl -a`, run once; empty when that fails.
const std::string& VtbenchSysctl() {
  static const std::string output = [] {
    auto start = std::chrono::steady_clock::now();
    auto got = check::TickerCommand(120s, "ip", {"netns", "exec", "vtbench", "sysctl", "-a"});
    auto took = std::chrono::steady_clock::now() - start;
    if (!got) {
      std::fprintf(stderr, "ip netns exec vtbench sysctl -a: %s\n", got.error().message.c_str());
      return std::string();
    }
    std::fprintf(stderr, "sysctl -a in vtbench: %zu bytes in %.0f ms\n", got->size(),
                 std::chrono::duration<double, std::milli>(took).count());
    return *got;
  }();
  return output;
}

// The interface names of vtbench, in kernel order, from a thread of their
// own that enters the namespace (setns moves only the calling thread).
const std::vector<std::string>& VtbenchNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    std::thread([&] {
      int fd = ::open("/run/netns/vtbench", O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      if (::setns(fd, CLONE_NEWNET) == 0) {
        if (auto links = check::DumpLinks()) {
          for (const check::Link& l : *links) out.push_back(l.name);
        }
      }
      ::close(fd);
    }).join();
    return out;
  }();
  return names;
}

// The expected-values file the set-up script writes on vtbench: "###"
// lines expanded over the 1,001 interfaces, so every line of the output
// has an entry and none drifts, and a pass is all split, hash and lookup.
const std::string& ExpectedFile() {
  static const std::string path = [] {
    std::string p = std::filesystem::temp_directory_path().string() + "/vt_sysctl_bench_default";
    auto got = check::TickerCommand(120s, "ip",
                                    {"netns", "exec", "vtbench", VT_SOURCE_DIR "/scripts/setup.sh",
                                     "sysctl-default"});
    if (!got) {
      std::fprintf(stderr, "setup.sh sysctl-default in vtbench: %s\n", got.error().message.c_str());
      return std::string();
    }
    std::ofstream(p, std::ios::trunc | std::ios::binary) << *got;
    std::fprintf(stderr, "expected-values file for vtbench: %zu bytes\n", got->size());
    return p;
  }();
  return path;
}

// One pass of the check on the captured output: split, hash, look up.
void BM_SysctlPass(benchmark::State& state) {
  const std::string& text = VtbenchSysctl();
  if (text.empty() || ExpectedFile().empty()) return state.SkipWithError("no vtbench namespace");
  check::VtSysctl c(600, VtbenchNames(), ExpectedFile(), check::TextSource(text));
  for (auto _ : state) c.Perform();
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_SysctlPass)->Unit(benchmark::kMillisecond);

// The split and hash alone, without the table.
void BM_SysctlSplitAndHash(benchmark::State& state) {
  const std::string& text = VtbenchSysctl();
  if (text.empty()) return state.SkipWithError("no vtbench namespace");
  for (auto _ : state) {
    int64_t sum = 0;
    check::ForEachSysctl(text, [&](std::string_view, std::string_view value) {
      sum += vt::SimpleHash(value);
    });
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_SysctlSplitAndHash)->Unit(benchmark::kMillisecond);

// Construction: the expected-values file into the table, "###" lines
// expanded over the 1,001 interfaces.
void BM_SysctlLoadDefault(benchmark::State& state) {
  if (ExpectedFile().empty()) return state.SkipWithError("no vtbench namespace");
  for (auto _ : state) {
    check::VtSysctl c(600, VtbenchNames(), ExpectedFile(), check::TextSource(""));
    benchmark::DoNotOptimize(c.IsSameConf("net.core.somaxconn ", " 4096"));
  }
}
BENCHMARK(BM_SysctlLoadDefault)->Unit(benchmark::kMillisecond);

// Moves this (the benchmarks') thread into vtbench's network namespace.
bool EnterVtbench() {
  static const bool entered = [] {
    int fd = ::open("/run/netns/vtbench", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return ok;
  }();
  return entered;
}

// The answer datagrams of one RTM_GETLINK dump, as the kernel sent them.
std::vector<std::string> RawLinkDump() {
  std::vector<std::string> datagrams;
  std::vector<check::Link> links;
  (void)check::ReadLinkDump([&](std::span<const char> datagram) {  // a failure leaves fewer to parse
    datagrams.emplace_back(datagram.data(), datagram.size());
    return check::ParseLinkDump(datagram, links);
  });
  return datagrams;
}

// The whole dump: the kernel's answer and the parse, per link.
void BM_DumpLinks(benchmark::State& state) {
  if (!EnterVtbench()) return state.SkipWithError("cannot enter vtbench");
  size_t links = 0;
  for (auto _ : state) {
    auto got = check::DumpLinks();
    if (!got) return state.SkipWithError(got.error().message.c_str());
    links = got->size();
  }
  state.counters["links"] = static_cast<double>(links);
  state.counters["per_link"] = benchmark::Counter(static_cast<double>(links * state.iterations()),
                                                  benchmark::Counter::kIsRate |
                                                      benchmark::Counter::kInvert);
}
BENCHMARK(BM_DumpLinks)->Unit(benchmark::kMicrosecond);

// The parse alone, on the datagrams of one dump.
void BM_ParseLinkDump(benchmark::State& state) {
  if (!EnterVtbench()) return state.SkipWithError("cannot enter vtbench");
  const std::vector<std::string> datagrams = RawLinkDump();
  size_t links = 0;
  for (auto _ : state) {
    std::vector<check::Link> out;
    for (const std::string& d : datagrams) {
      if (!check::ParseLinkDump(d, out)) return state.SkipWithError("parse failed");
    }
    links = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["links"] = static_cast<double>(links);
  state.counters["per_link"] = benchmark::Counter(static_cast<double>(links * state.iterations()),
                                                  benchmark::Counter::kIsRate |
                                                      benchmark::Counter::kInvert);
}
BENCHMARK(BM_ParseLinkDump)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
