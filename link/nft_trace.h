// The nftables verdict on one probe, from the kernel's own trace: for the
// probe's lifetime a table of the daemon's own, `ip vantoreld_probe_X`, with
// a chain on output and one on prerouting at the earliest priority
// (-2147483648) whose rules set nftrace on the probe's packets only: the
// echo request to its address with its echo identifier, the echo reply
// from there with it, and ICMP errors that quote that request. The trace
// events (NFT_MSG_TRACE, group NFNLGRP_NFTRACE) are read over netlink; the
// rule or chain policy whose verdict was drop (reject is one too) is the
// answer, and the rule's text is its line in `nft -a list chain` of its
// chain alone.
//
// Each probe has a table of its own: the first trace event of each of its
// packets names that table, which binds the kernel's id of the packet to
// the probe, also for an ICMP error whose traced headers are too short to
// show the quoted echo identifier; and adding or removing it is one
// transaction that no other probe's depends on.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace vtlink {

// The start of the name of every table the trace adds.
inline constexpr std::string_view kTraceTablePrefix = "vantoreld_probe_";

// One probe's trace, from before its request until Finish; destroying it
// unfinished removes its table all the same.
class NftTrace {
 public:
  virtual ~NftTrace() = default;
  // Removes the table and gives the findings of ModNftablesDrop, one per
  // rule or policy that dropped a packet of the probe, in the order the
  // kernel reported them:
  //   "nft table inet filter chain output: ip daddr 10.9.0.2 counter drop (packets 1)"
  //   "nft table ip filter chain INPUT: policy drop"
  virtual std::vector<std::string> Finish() = 0;
};

// Runs nft with args (`-a list chain ip filter OUTPUT`), handing its
// standard output piece by piece to sink until sink returns false. An
// error when it could not run or failed; a run stopped by sink is no error.
using NftRunner = std::function<support::Status(const std::vector<std::string>& args,
                                                 const std::function<bool(std::string_view)>& sink)>;

// Adds the probe's table for address (host order) and echoId, subscribed to
// the trace before the table exists. Null when nftables is absent or
// refuses; the self log then says why, once for each new reason. The rule
// texts are listed with run.
std::unique_ptr<NftTrace> StartNftTrace(uint32_t address, uint16_t echoId, NftRunner run);

// The same for an IPv6 address (16 bytes, network order): a table
// `ip6 vantoreld_probe_X`, named and kept as the IPv4 one, whose rules mark
// the ICMPv6 echo request (128) to the address with echoId, the echo reply
// (129) from it with echoId, and the ICMPv6 errors (1-4) that quote that
// request. The findings name ip6 and inet tables as they come.
std::unique_ptr<NftTrace> StartNftTrace6(const std::array<uint8_t, 16>& address, uint16_t echoId, NftRunner run);

// Probes at once (the watch's rounds) each with a table of their own would
// cost every probe the events of all: every traced packet passes every
// table's chains, and every trace's socket gets every event. A round's
// probes share one table instead, `ip vantoreld_probe_X`, whose rules send
// each probe's packets to a chain of the probe's own (p0, p1, ...) where
// the trace is set; that chain binds the packet to the probe. One socket
// reads the round's events.
struct TracedProbe {
  uint32_t address = 0;  // host order
  uint16_t echoId = 0;
};

// One round's trace, from before its requests until Finish; destroying it
// unfinished removes its table all the same.
class NftRoundTrace {
 public:
  virtual ~NftRoundTrace() = default;
  // Removes the table and gives each probe's findings of ModNftablesDrop
  // (as NftTrace::Finish), in the order the probes were given. A rule that
  // stopped several probes is listed once, so its packet count is the
  // same in each of their findings.
  virtual std::vector<std::vector<std::string>> Finish() = 0;
};

// Adds the round's table for probes. Null when nftables is absent or
// refuses, as StartNftTrace.
std::unique_ptr<NftRoundTrace> StartNftRoundTrace(std::span<const TracedProbe> probes, NftRunner run);

// The same for IPv6 probes, in a table of the ip6 family with the rules of
// StartNftTrace6.
struct TracedProbe6 {
  std::array<uint8_t, 16> address{};  // network order
  uint16_t echoId = 0;
};
std::unique_ptr<NftRoundTrace> StartNftRoundTrace6(std::span<const TracedProbe6> probes, NftRunner run);

// Removes every table of the ip and ip6 families whose name starts with
// kTraceTablePrefix: those a daemon killed during a probe left behind.
// Says in the self log how many it removed, or why it could not look.
void RemoveLeftTraceTables();

}  // namespace vtlink
