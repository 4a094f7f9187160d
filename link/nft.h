// What the kernel's nftables trace says about one probe, for path
// detection: the trace events (NFT_MSG_TRACE on the NFNLGRP_NFTRACE group)
// decoded, the ones that belong to the probe picked out, and the rule or
// chain policy whose verdict dropped or rejected its packets found; then
// that rule's line in `nft -a list chain FAMILY TABLE CHAIN`.
//
// The kernel traces a packet once something set its nftrace flag. The
// probe's own table (nft_trace.h) sets it, first of all chains, on the
// probe's packets only; from then on every chain the packet passes reports
// each rule that matched and the chain's end:
//
//   trace id fa88abe4 ip vantoreld_probe_1 output rule ... meta nftrace set 1 (verdict continue)
//   trace id fa88abe4 ip vantoreld_probe_1 output policy accept
//   trace id fa88abe4 inet filter output rule ip daddr 10.9.0.2 counter packets 0 bytes 0 drop (verdict drop)
//
// (as `nft monitor trace` prints them). The id is the kernel's for one
// packet; the first event of each of the probe's packets names the probe's
// own table, and so binds that id to the probe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace vtlink {

// One trace event, as much of it as the probe needs.
struct TraceEvent {
  uint32_t id = 0;      // the kernel's id of the packet
  uint32_t type = 0;    // NFT_TRACETYPE_POLICY, _RETURN or _RULE
  uint32_t family = 0;  // the table's family (NFPROTO_*)
  std::string table;
  std::string chain;
  std::optional<uint64_t> handle;   // the rule's, for a rule event
  std::optional<uint32_t> verdict;  // the rule's verdict code (NF_DROP, NF_ACCEPT, NFT_JUMP, ...)
  std::optional<uint32_t> policy;   // the chain's policy, for a policy event
};

// The event in one netlink message (header included), nullopt for a
// message of another type. Errors: a trace message whose attributes do not
// read, or that lacks its id, type, table or chain.
support::Result<std::optional<TraceEvent>> DecodeTraceEvent(std::span<const uint8_t> message);

// Each event of a datagram as recv gave it, in order, to sink; a message
// that does not decode ends the walk with its error.
support::Status DecodeTraceDatagram(std::span<const uint8_t> datagram,
                                    const std::function<void(const TraceEvent&)>& sink);

// The name nft gives a family number ("ip", "inet", ...; "family N" else).
std::string FamilyName(uint32_t family);

// Where a verdict stopped one of the probe's packets.
struct NftStop {
  uint32_t family = 0;
  std::string table;
  std::string chain;
  std::optional<uint64_t> handle;  // none: the chain's policy
  bool operator==(const NftStop&) const = default;
};

// The events of one probe: the events of its own table's rules (with a
// handle) bind their ids, not the ends of its chains, which another
// probe's packets pass too; events of
// bound ids whose verdict (or, at a chain's end, policy) is drop are the
// stops, each place once, in the order seen. What it keeps is bounded
// (kMaxIds ids, kMaxStops stops), whatever the kernel sends.
class ProbeTrace {
 public:
  static constexpr size_t kMaxIds = 64;
  static constexpr size_t kMaxStops = 16;

  // ownTable: the probe's own table, in family ownFamily. ownChain, when
  // not empty: the probe's own chain in a table that several probes
  // share; only its rules' events bind.
  ProbeTrace(uint32_t ownFamily, std::string ownTable, std::string ownChain = "")
      : ownFamily_(ownFamily), ownTable_(std::move(ownTable)), ownChain_(std::move(ownChain)) {}

  void Add(const TraceEvent& e);
  const std::vector<NftStop>& Stops() const { return stops_; }

 private:
  uint32_t ownFamily_;
  std::string ownTable_;
  std::string ownChain_;
  std::vector<uint32_t> ids_;
  std::vector<NftStop> stops_;
};

// Whether nft reads name as one word: letters, digits and "_./-", starting
// with a letter or "_", at most 256 bytes. Only such names are handed to
// nft, which joins its arguments into one command text.
bool NftWord(std::string_view name);

// A rule's line found in a chain listing, fed in pieces as the command
// gives them: the line whose " # handle N" mark names the handle. Lines
// longer than kMaxLine are passed over, so a listing of any size costs at
// most that much.
class RuleLineFinder {
 public:
  static constexpr size_t kMaxLine = 64 * 1024;

  explicit RuleLineFinder(uint64_t handle) : handle_(handle) {}
  // Takes the next piece; false once the line is found (no more needed).
  bool Feed(std::string_view piece);
  // Ends the listing (a last line without a line end).
  void End();
  // The line without its leading blanks and its handle mark, once found.
  const std::optional<std::string>& Line() const { return found_; }

 private:
  void line(std::string_view l);

  uint64_t handle_;
  std::string partial_;
  bool skipping_ = false;  // inside a line past kMaxLine
  std::optional<std::string> found_;
};

// A rule line as nft prints it with its counters, and as the finding shows
// it: each "counter packets N bytes M" becomes "counter", and the packets
// of the first are given.
struct RuleText {
  std::string text;
  std::optional<uint64_t> packets;
  std::optional<std::string> namedCounter;  // `counter name "X"` / `counter name X`: X
};
RuleText StatelessRule(std::string_view line);

// The packets of `nft list counter ...` output ("packets N bytes M").
std::optional<uint64_t> CounterPackets(std::string_view listing);

// The finding: "nft table FAMILY NAME chain CHAIN: RULE (packets N)", the
// packets part only where known; "...: policy drop" for a policy. Names
// and rule are written as one line (support::QuoteOutside).
std::string FormatNftStop(const NftStop& stop, std::string_view rule, std::optional<uint64_t> packets);

}  // namespace vtlink
