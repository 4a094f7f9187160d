/*
 * Tests Judge's choice among competing causes with a table of evidence rows, then ProbePath and
 * ProbeRound against a FakeHost that records each host step in the order it happens. The step
 * lists show that the nftables trace starts before the drop watch, the watch before the ping, and
 * that collecting, ending the watch and finishing the trace follow the ping, even when the ping
 * fails. The round test makes each probe wait for the others, so it can only pass if targets are
 * probed at once, each under its own echo identifier.
 */
#include "watch/path_probe.h"

#include <gtest/gtest.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "link/ping6.h"

namespace watch {
namespace {

using namespace std::chrono_literals;

// Every answered outcome carries a fixed 1500 µs round trip, so the table's expected results can
// compare rtt exactly.
vtlink::Outcome Answer(uint8_t type, uint8_t code = 0, uint32_t mtu = 0) {
  vtlink::Outcome o = vtlink::Outcome::Answered(vtlink::Message{type, code, mtu});
  o.rtt = 1500us;
  return o;
}

// The error text is fixed and unused by the causes: a refused request's cause comes from
// Evidence's notSentWhy or, in ProbePath, from the kernel route lookup and the errno.
vtlink::Outcome NotSent(int err) {
  return vtlink::Outcome::Refused(vtlink::NotSent{support::Error{"connect raw ICMP socket to A: x"}, err});
}

// Evidence with everything but the outcome empty unless given, so each row names only the evidence
// its case needs.
Evidence E(bool v6, vtlink::Outcome o, std::string why = "", std::vector<std::string> stops = {},
           std::vector<vtlink::KernelDrop> drops = {}) {
  Evidence e;
  e.v6 = v6;
  e.outcome = std::move(o);
  e.notSentWhy = std::move(why);
  e.nftStops = std::move(stops);
  e.drops = std::move(drops);
  return e;
}

// Each row gives evidence for several causes at once, so only the cause order in Judge makes it
// pass; e.g. the "not sent" row also carries an nft stop and a kernel drop, yet not_sent wins. The
// "(packets 12)" suffix is stripped as a counter, while "(packets x)" stays because it is not a
// number.
TEST(JudgeTest, TheFirstCauseThatApplies) {
  const std::string rule = "nft table inet vt chain input: ip saddr 10.9.0.2 counter drop";
  const vtlink::KernelDrop neigh{false, "NEIGH_FAILED", "neigh_invalidate"};
  const vtlink::KernelDrop rp{true, "IP_RPFILTER", "ip_rcv_finish_core"};
  struct Row {
    const char* name;
    Evidence e;
    ProbeResult want;
  } rows[] = {
      {"answered", E(false, Answer(0)), {true, 1500us, "", ""}},
      {"answered IPv6", E(true, Answer(129)), {true, 1500us, "", ""}},
      // The reply's copy for another socket may be dropped; the path works.
      {"answered with a drop seen", E(false, Answer(0), "", {}, {rp}), {true, 1500us, "", ""}},
      {"not sent, before everything else",
       E(false, NotSent(EINVAL), "blackhole route", {rule}, {neigh}),
       {false, 0ns, "blackhole route", "not_sent"}},
      {"nft rule, its counter left out, before the kernel's drop",
       E(false, vtlink::Outcome::NoAnswer(), "", {rule + " (packets 12)"}, {rp}),
       {false, 0ns, rule, "nftables"}},
      {"nft policy", E(false, vtlink::Outcome::NoAnswer(), "", {"nft table ip filter chain INPUT: policy drop"}),
       {false, 0ns, "nft table ip filter chain INPUT: policy drop", "nftables"}},
      {"kernel drop, before the ICMP error it caused",
       E(false, Answer(3, 1), "", {}, {neigh, rp}),
       {false, 0ns, "NEIGH_FAILED in neigh_invalidate", "NEIGH_FAILED"}},
      {"reply dropped by the reverse-path filter", E(false, vtlink::Outcome::NoAnswer(), "", {}, {rp}),
       {false, 0ns, "IP_RPFILTER in ip_rcv_finish_core", "IP_RPFILTER"}},
      {"IPv4 unreachable", E(false, Answer(3, 13)),
       {false, 0ns, "destination unreachable: administratively prohibited", "icmp_unreachable"}},
      {"IPv6 unreachable", E(true, Answer(1, 3)), {false, 0ns, "destination unreachable: address unreachable", "icmp_unreachable"}},
      {"IPv6 unknown code", E(true, Answer(1, 9)), {false, 0ns, "destination unreachable: code 9", "icmp_unreachable"}},
      {"packet too big", E(true, Answer(2, 0, 1280)), {false, 0ns, "packet too big: mtu 1280", "icmp_packet_too_big"}},
      {"IPv4 time exceeded", E(false, Answer(11)), {false, 0ns, "time exceeded", "icmp_time_exceeded"}},
      {"IPv6 time exceeded", E(true, Answer(3)), {false, 0ns, "time exceeded", "icmp_time_exceeded"}},
      // IPv6's time exceeded is type 3, IPv4's destination unreachable: the family decides.
      {"IPv4 type 3 is not IPv6's", E(false, Answer(3, 3)), {false, 0ns, "destination unreachable: port unreachable", "icmp_unreachable"}},
      {"another error", E(false, Answer(12, 1)), {false, 0ns, "icmp type 12 code 1", "no_reply"}},
      {"an IPv4 echo reply number on IPv6 is no answer", E(true, Answer(0)), {false, 0ns, "icmp type 0 code 0", "no_reply"}},
      {"nothing", E(false, vtlink::Outcome::NoAnswer()), {false, 0ns, "no reply", "no_reply"}},
      {"a counter-like suffix that is not one stays",
       E(false, vtlink::Outcome::NoAnswer(), "", {"nft table ip t chain c: drop (packets x)"}),
       {false, 0ns, "nft table ip t chain c: drop (packets x)", "nftables"}},
  };
  // SCOPED_TRACE adds the row's name to any failure, since the rows share one EXPECT.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Judge(row.e), row.want);
  }
}

// A stand-in for the host that records the order of the probe's steps.
struct FakeHost {
  // Guards the recorded fields, since ProbeRound calls the prober from a thread per target.
  std::mutex mu;
  std::vector<std::string> steps;
  std::vector<uint16_t> traced;
  // The identifiers each hook last saw, compared to prove that ping, drop watch and trace share
  // one identifier.
  uint16_t pingId = 0, watchId = 0, traceId = 0;
  // A Result, so a test can make the ping itself fail as well as return an outcome.
  support::Result<vtlink::Outcome> outcome = vtlink::Outcome::NoAnswer();
  std::vector<vtlink::KernelDrop> drops;
  std::vector<std::string> stops;

  // Its destructor records "watch off", so the step list shows when the probe let go of the drop
  // watch.
  struct Watch final : vtlink::DropWatch {
    FakeHost* host;
    explicit Watch(FakeHost* h) : host(h) {}
    ~Watch() override {
      std::lock_guard lock(host->mu);
      host->steps.push_back("watch off");
    }
    std::vector<vtlink::KernelDrop> Collect() override {
      std::lock_guard lock(host->mu);
      host->steps.push_back("collect");
      return host->drops;
    }
  };
  // Finish returns one list of stops per traced probe and gives host->stops to the first probe
  // alone, which is how the round test sees stops on its first target only.
  struct RoundTrace final : vtlink::NftRoundTrace {
    FakeHost* host;
    size_t n;
    RoundTrace(FakeHost* h, size_t probes) : host(h), n(probes) {}
    std::vector<std::vector<std::string>> Finish() override {
      host->steps.push_back("finish");
      std::vector<std::vector<std::string>> out(n);
      out[0] = host->stops;
      return out;
    }
  };

  // roundTrace6 stays unset here, so IPv6 probes run with no nftables trace unless a test sets
  // one.
  Prober Make() {
    Prober p;
    p.ping = [this](const support::Address&, std::chrono::nanoseconds timeout, uint16_t id) {
      std::lock_guard lock(mu);
      // The wait is recorded in whole seconds, so "ping 4" in the expected steps means ProbePath
      // passed a wait of four seconds.
      steps.push_back("ping " + std::to_string(timeout.count() / 1000000000));
      pingId = id;
      return outcome;
    };
    p.kernelRoute = [this](const support::Address&) {
      std::lock_guard lock(mu);
      steps.push_back("route");
      vtlink::RouteLookup l;
      // The lookup's err is EACCES; with a refused EACCES send, the test expects "prohibit route".
      l.err = EACCES;
      return l;
    };
    p.dropWatch = [this](const support::Address&, uint16_t id) -> support::Result<std::unique_ptr<vtlink::DropWatch>> {
      std::lock_guard lock(mu);
      steps.push_back("watch");
      watchId = id;
      return std::make_unique<Watch>(this);
    };
    p.roundTrace = [this](std::span<const vtlink::TracedProbe> probes) -> std::unique_ptr<vtlink::NftRoundTrace> {
      std::lock_guard lock(mu);
      steps.push_back("trace");
      for (const auto& t : probes) traced.push_back(t.echoId);
      // The first traced probe's identifier is the one compared with the ping's in a single-target
      // probe.
      traceId = probes.front().echoId;
      return std::make_unique<RoundTrace>(this, probes.size());
    };
    return p;
  }
};

TEST(ProbePathTest, BothWatchesSpanTheProbeUnderOneIdentifier) {
  FakeHost host;
  host.drops = {{false, "NEIGH_FAILED", "neigh_invalidate"}};
  auto r = ProbePath(support::IPv4Address(0x0a090002), host.Make());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, (ProbeResult{false, 0ns, "NEIGH_FAILED in neigh_invalidate", "NEIGH_FAILED"}));
  // The drop watch is collected and destroyed before the trace finishes, all after the ping
  // returns.
  EXPECT_EQ(host.steps, (std::vector<std::string>{"trace", "watch", "ping 4", "collect", "watch off", "finish"}));
  EXPECT_NE(host.pingId, 0);
  EXPECT_EQ(host.watchId, host.pingId);
  EXPECT_EQ(host.traceId, host.pingId);
}

TEST(ProbePathTest, ARefusedRequestAsksTheKernelWhy) {
  FakeHost host;
  host.outcome = NotSent(EACCES);
  auto r = ProbePath(support::IPv4Address(0xc6336405), host.Make());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (ProbeResult{false, 0ns, "prohibit route", "not_sent"}));
  EXPECT_NE(std::find(host.steps.begin(), host.steps.end(), "route"), host.steps.end());

  // EPERM is a firewall rule on output, whatever the route says.
  host.outcome = NotSent(EPERM);
  // The route lookup still answers EACCES here, yet EPERM alone decides the cause.
  EXPECT_EQ(ProbePath(support::IPv4Address(0xc6336405), host.Make())->cause, "dropped by a local firewall rule");
}

TEST(ProbePathTest, WithoutWatchesAndWithAFailedProbe) {
  FakeHost host;
  Prober p = host.Make();
  p.dropWatch = nullptr;
  p.roundTrace = nullptr;
  // A probe that does not time its answer is timed around the call.
  host.outcome = vtlink::Outcome::Answered(vtlink::Message{0, 0, 0});
  // The answer carries no rtt, so ProbePath's own timing must make it positive; with both watches
  // unset, ping is the only step.
  auto r = ProbePath(support::IPv4Address(0x7f000001), p);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->answered);
  EXPECT_GT(r->rtt.count(), 0);
  EXPECT_EQ(host.steps, (std::vector<std::string>{"ping 4"}));

  // No raw socket: an error, not a cause; the watches still end.
  host.steps.clear();
  // A failed ping yields an error result rather than a cause, and the step list proves the watches
  // were still collected and ended.
  host.outcome = std::unexpected(support::Error{"socket: Operation not permitted"});
  r = ProbePath(support::IPv4Address(0x7f000001), host.Make());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "socket: Operation not permitted");
  EXPECT_EQ(host.steps, (std::vector<std::string>{"trace", "watch", "ping 4", "collect", "watch off", "finish"}));
}

// A round probes every target at once, under identifiers of its own that
// the round's one trace names, one for each family.
TEST(ProbeRoundTest, EveryTargetAtOnceUnderOneTrace) {
  FakeHost host;
  Prober p = host.Make();
  // Each probe waits until all three have begun: a round that probed one
  // after another would never get past the first.
  std::mutex mu;
  std::condition_variable cv;
  int begun = 0;
  // Cleared only when a probe's wait times out before all three began.
  bool allBegun = true;
  std::vector<uint16_t> pinged;
  std::vector<std::string> v6traced;
  p.ping = [&](const support::Address& a, std::chrono::nanoseconds, uint16_t id) -> support::Result<vtlink::Outcome> {
    std::unique_lock lock(mu);
    pinged.push_back(id);
    begun++;
    cv.notify_all();
    // The 10 s bound makes a sequential round fail the test instead of hanging it: the first probe
    // would wait alone.
    if (!cv.wait_for(lock, 10s, [&] { return begun == 3; })) allBegun = false;
    // Only this target answers; the other two judge as nftables stop and no reply.
    if (a.String() == "10.9.0.2") return vtlink::Outcome::Answered(vtlink::Message{0, 0, 0});
    return vtlink::Outcome::NoAnswer();
  };
  // Returning null means no IPv6 trace, yet the IPv6 target is still probed and judged.
  p.roundTrace6 = [&](std::span<const vtlink::TracedProbe6> probes) -> std::unique_ptr<vtlink::NftRoundTrace> {
    // Turns the traced raw address back into text to check which target the IPv6 trace was asked
    // for.
    for (const auto& t : probes) v6traced.push_back(support::Address{AF_INET6, 0, t.address, 0, ""}.String());
    return nullptr;
  };
  host.stops = {"nft table inet vt chain input: ip saddr 10.9.0.3 drop"};
  const std::vector<support::Address> targets = {*support::ParseAddress("10.9.0.3"), *support::ParseAddress("2001:db8::7"),
                                                 *support::ParseAddress("10.9.0.2")};
  auto results = ProbeRound(targets, p);
  EXPECT_TRUE(allBegun);
  ASSERT_EQ(results.size(), 3u);
  // The stops of the trace's first probe are the first target's.
  EXPECT_EQ(results[0]->cause, "nft table inet vt chain input: ip saddr 10.9.0.3 drop");
  EXPECT_EQ(results[1]->cause, "no reply");
  EXPECT_TRUE(results[2]->answered);
  // Two IPv4 targets share the one IPv4 trace; the IPv6 target is not in it.
  EXPECT_EQ(host.traced.size(), 2u);
  EXPECT_EQ(v6traced, (std::vector<std::string>{"2001:db8::7"}));
  std::sort(pinged.begin(), pinged.end());
  // After sorting, no two adjacent identifiers are equal, so all three pings used distinct ones.
  EXPECT_EQ(std::adjacent_find(pinged.begin(), pinged.end()), pinged.end()) << "identifiers differ";
  // Every identifier the trace was given was one a ping actually used.
  for (uint16_t id : host.traced) EXPECT_TRUE(std::binary_search(pinged.begin(), pinged.end(), id));
}

}  // namespace
}  // namespace watch
