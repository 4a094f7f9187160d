// One probe of one watched path, and why it failed when it did.
//
// A probe is Detect's explained echo reduced to what the watch keeps: an
// echo request with an identifier of its own, watched by the kernel's drop
// tracer and the nftables trace for exactly its own wait, and then either
// the round trip of the answer or the one cause that says best why there
// was none.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "link/drop_watch.h"
#include "link/kernel_route.h"
#include "link/nft_trace.h"
#include "link/ping.h"
#include "support/address.h"
#include "support/error.h"

namespace watch {

// The cause labels of the failures metric, besides the kernel's own drop
// reason names (NEIGH_FAILED, IP_RPFILTER, ...). A small fixed set, so the
// metric's series stay few.
inline constexpr std::string_view kNotSent = "not_sent";
inline constexpr std::string_view kNftables = "nftables";
inline constexpr std::string_view kIcmpUnreachable = "icmp_unreachable";
inline constexpr std::string_view kIcmpPacketTooBig = "icmp_packet_too_big";
inline constexpr std::string_view kIcmpTimeExceeded = "icmp_time_exceeded";
inline constexpr std::string_view kNoReply = "no_reply";

// What one probe came to.
struct ProbeResult {
  bool answered = false;
  std::chrono::nanoseconds rtt{0};  // answered: the round trip
  // Not answered: the cause as the findings say it, and its label.
  std::string cause;
  std::string label;

  bool operator==(const ProbeResult&) const = default;
};

// Everything one probe saw, for Judge.
struct Evidence {
  bool v6 = false;
  vtlink::Outcome outcome;
  // The request was not sent: why, in ModProbeNotSent's words (NotSentWords).
  std::string notSentWhy;
  // The nftables trace's findings, ModNftablesDrop's text.
  std::vector<std::string> nftStops;
  // The drop tracer's drops of the probe's packets.
  std::vector<vtlink::KernelDrop> drops;
};

// The result of a probe from what it saw. An answer is an echo reply
// (type 0, or 129 for IPv6); its round trip is outcome.rtt. Otherwise the
// cause is the first of these that applies:
//   the request was not sent: notSentWhy                  not_sent
//   an nftables rule or policy dropped a packet: its text, without the
//     rule's packet counter, which would differ every round   nftables
//   the kernel dropped one: "REASON in FUNCTION"          REASON
//   an ICMP error came back:
//     "destination unreachable: WORDS" (UnreachableWords)  icmp_unreachable
//     "packet too big: mtu N" (IPv6)                       icmp_packet_too_big
//     "time exceeded"                                      icmp_time_exceeded
//     another error, "icmp type T code C"                  no_reply
//   else "no reply"                                        no_reply
ProbeResult Judge(const Evidence& e);

// The words of a destination unreachable's code: for IPv4 "net
// unreachable", "host unreachable", "port unreachable", "administratively
// prohibited", ...; for IPv6 "no route", "administratively prohibited",
// "beyond scope of source address", "address unreachable", "port
// unreachable", "source address failed ingress/egress policy", "reject
// route"; "code N" for a code without a name.
std::string UnreachableWords(bool v6, uint8_t code);

// What a probe asks of the host, one function each, so that the probe can
// be tested without raw sockets, BPF or nftables. HostProber() gives the
// real ones.
struct Prober {
  // One echo to target with echoId, as IP4Ping and IP6Ping.
  std::function<support::Result<vtlink::Outcome>(const support::Address& target, std::chrono::nanoseconds timeout,
                                                 uint16_t echoId)>
      ping;
  // The kernel's route to target, asked once a request was not sent.
  std::function<vtlink::RouteLookup(const support::Address& target)> kernelRoute;
  // Watches the drops of the probe's packets; unset: no drop tracer. A
  // starter that fails has said why in the self log itself.
  std::function<support::Result<std::unique_ptr<vtlink::DropWatch>>(const support::Address& target, uint16_t echoId)>
      dropWatch;
  // The nftables trace of the IPv4 probes of a round, all in one, and of
  // its IPv6 probes; unset or null: no trace.
  std::function<std::unique_ptr<vtlink::NftRoundTrace>(std::span<const vtlink::TracedProbe> probes)> roundTrace;
  std::function<std::unique_ptr<vtlink::NftRoundTrace>(std::span<const vtlink::TracedProbe6> probes)> roundTrace6;
};

// IP4Ping or IP6Ping, LookUpKernelRoute or LookUpKernelRoute6, the drop
// watch starters Detect uses (GetDropWatchStarter, GetDropWatchStarter6;
// each read at every probe, so one set later still counts), and, when
// nfttrace is set, StartNftRoundTrace and StartNftRoundTrace6 with nft run
// as Detect runs it.
Prober HostProber(bool nfttrace);

// One round: every target probed at once, each on a thread of its own (a
// target whose thread cannot start is probed after the others), with an
// echo identifier of its own held until the round ends; the drop watch and
// the nftables trace are on before the requests and read once every
// probe's wait (kPingTimeout) is over; then Judge. One result per target,
// in order. A result fails only where the probe could not be made at all
// (no identifier, no raw socket), which says nothing about the path.
std::vector<support::Result<ProbeResult>> ProbeRound(const std::vector<support::Address>& targets,
                                                     const Prober& prober);

// A round of one.
support::Result<ProbeResult> ProbePath(const support::Address& target, const Prober& prober);

}  // namespace watch
