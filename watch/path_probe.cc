/*
 * Probes watched paths in rounds. Each target takes an echo identifier, and when tracing is on,
 * one nftables trace covers all IPv4 probes and another all IPv6 ones. Each probe then runs Gather
 * on its own thread, or inline when no thread starts, collecting the ping outcome, kernel drops
 * and a reason a request was not sent. After the threads are joined, each trace's stop lines are
 * attached to their probes. Judge then turns each Evidence into a ProbeResult in which the first
 * matching cause decides.
 */
#include "watch/path_probe.h"

#include <optional>
#include <thread>

#include "link/link.h"
#include "link/ping6.h"
#include "link/route6.h"
#include "support/format.h"
#include "support/logger.h"
#include "support/thread.h"

namespace watch {
namespace {

// A rule with a counter is shown with it, "... counter drop (packets 12)";
// the count grows every round, and a cause that changed every round would
// be logged every round.
std::string WithoutCounter(std::string_view stop) {
  // rfind takes the last " (packets ", so parentheses earlier in the rule text stay. For "x
  // (packets 12)", open is 1 and digits is substr(11, 2), "12", so "x" is returned.
  const size_t open = stop.rfind(" (packets ");
  if (open == std::string_view::npos || !stop.ends_with(')')) return std::string(stop);
  std::string_view digits = stop.substr(open + 10, stop.size() - open - 11);
  // Empty or non-numeric contents, as in " (packets )", keep the whole text.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::string(stop);
  return std::string(stop.substr(0, open));
}

// A failure always has a zero round trip; label is the short cause class, cause the full words.
ProbeResult Failed(std::string cause, std::string_view label) {
  return ProbeResult{false, std::chrono::nanoseconds{0}, std::move(cause), std::string(label)};
}

}  // namespace

// Codes past either table come back as "code N", for example IPv6 code 7 gives "code 7".
std::string UnreachableWords(bool v6, uint8_t code) {
  // RFC 4443 section 3.1, with RFC 4443's codes 5 and 6.
  static constexpr std::string_view kV6[] = {
      "no route", "administratively prohibited", "beyond scope of source address", "address unreachable",
      "port unreachable", "source address failed ingress/egress policy", "reject route",
  };
  // RFC 792 and RFC 1812 section 5.2.7.1.
  static constexpr std::string_view kV4[] = {
      "net unreachable", "host unreachable", "protocol unreachable", "port unreachable",
      "fragmentation needed", "source route failed", "destination network unknown",
      "destination host unknown", "source host isolated", "network administratively prohibited",
      "host administratively prohibited", "network unreachable for TOS", "host unreachable for TOS",
      "administratively prohibited", "host precedence violation", "precedence cutoff in effect",
  };
  if (v6 && code < std::size(kV6)) return std::string(kV6[code]);
  if (!v6 && code < std::size(kV4)) return std::string(kV4[code]);
  return "code " + std::to_string(code);
}

// Causes are tried in a fixed order: not sent, echo reply, nftables stop, kernel drop, no answer,
// then the ICMP type. An echo reply therefore wins over any recorded drop or stop, and an nftables
// stop wins over a kernel drop. IPv4 uses type 0 for reply, 3 for unreachable and 11 for time
// exceeded.
ProbeResult Judge(const Evidence& e) {
  const vtlink::Outcome& o = e.outcome;
  if (o.notSent) return Failed(e.notSentWhy, kNotSent);
  const uint8_t echoReply = e.v6 ? vtlink::kIcmp6EchoReply : 0;
  if (o.answer && o.answer->Type == echoReply) return ProbeResult{true, o.rtt, "", ""};
  if (!e.nftStops.empty()) return Failed(WithoutCounter(e.nftStops.front()), kNftables);
  if (!e.drops.empty()) {
    const vtlink::KernelDrop& d = e.drops.front();
    // The drop reason doubles as the label; the cause adds the kernel function.
    return Failed(d.reason + " in " + d.function, d.reason);
  }
  if (!o.answer) return Failed("no reply", kNoReply);
  const vtlink::Message& m = *o.answer;
  const uint8_t unreachable = e.v6 ? vtlink::kIcmp6Unreachable : 3;
  const uint8_t timeExceeded = e.v6 ? vtlink::kIcmp6TimeExceeded : 11;
  if (m.Type == unreachable) return Failed("destination unreachable: " + UnreachableWords(e.v6, m.Code), kIcmpUnreachable);
  // Packet-too-big is looked for only on IPv6 answers.
  if (e.v6 && m.Type == vtlink::kIcmp6PacketTooBig) {
    return Failed("packet too big: mtu " + std::to_string(m.Mtu), kIcmpPacketTooBig);
  }
  if (m.Type == timeExceeded) return Failed("time exceeded", kIcmpTimeExceeded);
  // Any other ICMP answer is classed with no reply, with its type and code kept in the cause.
  return Failed(support::Format("icmp type %d code %d", static_cast<int>(m.Type), static_cast<int>(m.Code)),
                kNoReply);
}

// Each function picks the IPv4 or IPv6 host call by the target's family. Round traces are set only
// when nfttrace is true, and both share one command runner.
Prober HostProber(bool nfttrace) {
  Prober p;
  p.ping = [](const support::Address& target, std::chrono::nanoseconds timeout, uint16_t echoId) {
    return target.IsV6() ? vtlink::IP6Ping(target, timeout, echoId) : vtlink::IP4Ping(target.v4, timeout, echoId);
  };
  p.kernelRoute = [](const support::Address& target) {
    return target.IsV6() ? vtlink::LookUpKernelRoute6(target) : vtlink::LookUpKernelRoute(target.v4);
  };
  p.dropWatch = [](const support::Address& target,
                   uint16_t echoId) -> support::Result<std::unique_ptr<vtlink::DropWatch>> {
    if (target.IsV6()) {
      if (auto start = vtlink::GetDropWatchStarter6()) return start(target.v6, echoId);
    } else if (auto start = vtlink::GetDropWatchStarter()) {
      return start(target.v4, echoId);
    }
    // An empty pointer means no drop watch for this family; Gather goes on without one.
    return std::unique_ptr<vtlink::DropWatch>();
  };
  if (nfttrace) {
    const vtlink::NftRunner run = vtlink::NftCommandRunner();
    p.roundTrace = [run](std::span<const vtlink::TracedProbe> probes) { return vtlink::StartNftRoundTrace(probes, run); };
    p.roundTrace6 = [run](std::span<const vtlink::TracedProbe6> probes) {
      return vtlink::StartNftRoundTrace6(probes, run);
    };
  }
  return p;
}

namespace {

// One probe of a round, on its own thread: the request and its wait, with
// the drop watch around it.
support::Result<Evidence> Gather(const support::Address& target, uint16_t echoId, const Prober& prober) {
  // As for Detect: the watches are on before the request goes out and
  // read once the probe is over, so they see exactly the probe's own wait.
  std::unique_ptr<vtlink::DropWatch> drops;
  // A drop watch that fails to start is ignored, and the probe runs without drop evidence.
  if (prober.dropWatch) {
    if (auto started = prober.dropWatch(target, echoId)) drops = std::move(*started);
  }
  const auto start = std::chrono::steady_clock::now();
  auto outcome = prober.ping(target, vtlink::kPingTimeout, echoId);
  const auto took = std::chrono::steady_clock::now() - start;
  Evidence e;
  e.v6 = target.IsV6();
  // Drops are read before the ping's error is looked at, but are discarded with it when the ping
  // failed.
  if (drops) {
    e.drops = drops->Collect();
    drops.reset();
  }
  if (!outcome) return std::unexpected(outcome.error());
  e.outcome = std::move(*outcome);
  // A probe that does not time its answer is timed here, around the whole
  // call: a little longer than the packet's own round trip.
  if (e.outcome.answer && e.outcome.rtt.count() == 0) e.outcome.rtt = took;
  // The kernel route is looked up only to explain a request that never left.
  if (e.outcome.notSent) e.notSentWhy = vtlink::NotSentWords(e.outcome.notSent->err, prober.kernelRoute(target));
  return e;
}

}  // namespace

std::vector<support::Result<ProbeResult>> ProbeRound(const std::vector<support::Address>& targets,
                                                     const Prober& prober) {
  const size_t n = targets.size();
  std::vector<support::Result<Evidence>> gathered(n);
  // Every identifier first: the round's trace names them all, and each is
  // held until the trace is read.
  std::vector<std::optional<vtlink::EchoId>> ids(n);
  std::vector<vtlink::TracedProbe> traced;
  std::vector<vtlink::TracedProbe6> traced6;
  std::vector<size_t> tracedAt, tracedAt6;
  for (size_t i = 0; i < n; i++) {
    auto id = vtlink::EchoId::Take();
    // A target without an identifier keeps the error and is left out of the traces and the
    // threads.
    if (!id) {
      gathered[i] = std::unexpected(id.error());
      continue;
    }
    ids[i].emplace(std::move(*id));
    if (targets[i].IsV6()) {
      traced6.push_back({targets[i].v6, ids[i]->value()});
      tracedAt6.push_back(i);
    } else {
      traced.push_back({targets[i].v4, ids[i]->value()});
      tracedAt.push_back(i);
    }
  }
  // A trace starts only if the prober has one and the round has targets of that family.
  std::unique_ptr<vtlink::NftRoundTrace> trace =
      prober.roundTrace && !traced.empty() ? prober.roundTrace(traced) : nullptr;
  std::unique_ptr<vtlink::NftRoundTrace> trace6 =
      prober.roundTrace6 && !traced6.empty() ? prober.roundTrace6(traced6) : nullptr;

  std::vector<std::thread> threads;
  std::vector<size_t> unstarted;
  threads.reserve(n);
  for (size_t i = 0; i < n; i++) {
    if (!ids[i]) continue;
    auto t = support::StartThread(
        [&, i] { gathered[i] = Gather(targets[i], ids[i]->value(), prober); });
    if (t) {
      threads.push_back(std::move(*t));
    } else {
      unstarted.push_back(i);
    }
  }
  // Runs after the other threads are started, so these probes still overlap with them.
  for (size_t i : unstarted) gathered[i] = Gather(targets[i], ids[i]->value(), prober);
  for (std::thread& t : threads) t.join();
  if (!unstarted.empty()) {
    support::Errorf("watch: %d probes of the round ran one after another: no thread for them",
                    static_cast<int>(unstarted.size()));
  }
  // stops[k] belongs to the k-th traced probe of that family, and tracedAt maps it back to the
  // target index. Extra or missing entries are skipped by the bound on both sizes. Probes that
  // failed to gather get no stops.
  for (auto [t, at] : {std::pair{trace.get(), &tracedAt}, std::pair{trace6.get(), &tracedAt6}}) {
    if (t == nullptr) continue;
    std::vector<std::vector<std::string>> stops = t->Finish();
    for (size_t k = 0; k < at->size() && k < stops.size(); k++) {
      if (gathered[(*at)[k]]) gathered[(*at)[k]]->nftStops = std::move(stops[k]);
    }
  }

  std::vector<support::Result<ProbeResult>> out;
  out.reserve(n);
  for (auto& g : gathered) {
    if (g) {
      out.push_back(Judge(*g));
    } else {
      out.push_back(std::unexpected(g.error()));
    }
  }
  return out;
}

support::Result<ProbeResult> ProbePath(const support::Address& target, const Prober& prober) {
  // A one-target round yields exactly one entry, so front() is always there.
  return std::move(ProbeRound({target}, prober).front());
}

}  // namespace watch
