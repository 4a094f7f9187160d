// The drop counter's cost per dropped packet: UDP datagrams that an nft
// OUTPUT rule drops (NETFILTER_DROP, one kfree_skb each), sent as fast as
// one thread can, without the counter, with it counting them, and with it
// attached but the drops in another namespace (filtered out in the
// program). The difference of the first two is the counter's cost on the
// drop path. Runs in two namespaces of its own (needs root, nft); the
// flood is bounded by the benchmark's run time and never leaves them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "trace/drop_counter.h"
#include "trace/probe_watch.h"
#include "trace/test_netns.h"

namespace {

using trace::testing::NetnsPair;

// The namespaces, each with OUTPUT rules dropping UDP to port 9 and echo
// requests to 10.99.0.3; the benchmark's own thread is moved into A.
NetnsPair& Namespaces() {
  static NetnsPair* ns = [] {
    auto* n = new NetnsPair;
    for (const std::string& name : {n->a(), n->b()}) {
      std::string in = "ip netns exec " + name + " ";
      if (!n->ok() || !NetnsPair::Sh(in + "nft add table inet t") ||
          !NetnsPair::Sh(in + "nft add chain inet t o '{ type filter hook output priority 0; }'") ||
          !NetnsPair::Sh(in + "nft add rule inet t o udp dport 9 drop") ||
          !NetnsPair::Sh(in + "nft add rule inet t o ip daddr 10.99.0.3 icmp type echo-request drop")) {
        std::fprintf(stderr, "cannot build the namespaces (root and nft needed)\n");
        std::exit(1);
      }
    }
    int fd = ::open(("/run/netns/" + n->a()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::exit(1);
    ::close(fd);
    return n;
  }();
  return *ns;
}

// A UDP socket of namespace name (sockets keep the namespace they were made in).
int SocketIn(const std::string& name) {
  return NetnsPair::In(name, [] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
}

void Flood(benchmark::State& state, int fd, const char* to) {
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(9);
  ::inet_pton(AF_INET, to, &dst.sin_addr);
  for (auto _ : state) {
    // Fails with EPERM: the rule dropped it.
    benchmark::DoNotOptimize(::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst));
  }
  state.SetItemsProcessed(state.iterations());
}

uint64_t Counted(const trace::DropCounter& c) {
  for (const trace::DropCount& d : c.Counts()) {
    if (d.reason == "NETFILTER_DROP") return d.count;
  }
  return 0;
}

// arg 0: no counter; 1: counting this namespace's drops; 2: the counter on
// this namespace, the drops in the other.
void BM_DroppedSend(benchmark::State& state) {
  NetnsPair& ns = Namespaces();
  std::unique_ptr<trace::DropCounter> counter;
  if (state.range(0) != 0) {
    auto c = trace::DropCounter::Start();
    if (!c) {
      state.SkipWithError(c.error().message.c_str());
      return;
    }
    counter = std::move(*c);
  }
  bool other = state.range(0) == 2;
  int fd = SocketIn(other ? ns.b() : ns.a());
  Flood(state, fd, other ? "10.99.0.1" : "10.99.0.2");
  ::close(fd);
  if (counter) state.counters["counted"] = static_cast<double>(Counted(*counter));
}
BENCHMARK(BM_DroppedSend)->ArgName("counter")->Arg(0)->Arg(1)->Arg(2);

// What explain mode adds to each probe outside the kernel's drop path:
// loading and attaching a drop watch (the kernel's BTF read once before),
// one Collect with nothing to report, and unloading it.
void BM_ProbeWatchStartStop(benchmark::State& state) {
  Namespaces();
  for (auto _ : state) {
    auto w = trace::StartProbeWatch(0x0a630002, 0x4242);
    if (!w) {
      state.SkipWithError(w.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize((*w)->Collect());
  }
}
BENCHMARK(BM_ProbeWatchStartStop)->Unit(benchmark::kMillisecond);

// The same with one probe that a rule drops, its drop collected: the kernel
// names the function as it writes the record, so user space only decodes.
void BM_ProbeWatchDroppedProbe(benchmark::State& state) {
  Namespaces();
  for (auto _ : state) {
    auto w = trace::StartProbeWatch(0x0a630003, 0x4242);
    if (!w) {
      state.SkipWithError(w.error().message.c_str());
      return;
    }
    trace::testing::SendEcho(0x0a630003, 0x4242, 0);
    auto drops = (*w)->Collect();
    if (drops.size() != 1 || drops[0].function.starts_with("0x")) {
      state.SkipWithError("the dropped probe was not reported with its function");
      return;
    }
  }
}
BENCHMARK(BM_ProbeWatchDroppedProbe)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
