// Iptables: DROP rules of the IPv4 filter table that have dropped packets.
//
// The check reads one listing of the filter table with its counters,
// `iptables -nvL -t filter` (iptables v1.8.9, nf_tables), which holds three
// kinds of line:
//
//   Chain FORWARD (policy DROP 1207 packets, 74310 bytes)
//    pkts bytes target     prot opt in     out     source               destination
//    335K   90M DROP       0    --  *      *       100.64.0.0           0.0.0.0/0
//       3   180 DROP       0    --  *      *       0.0.0.0/0            0.0.0.0/0            ctstate INVALID
//
// (and an empty line between two chains). A chain line and a header line
// are remembered; every other line is a rule line. A rule line is reported
// when it holds "DROP" anywhere, its packet counter is not 0, and it
// concerns the address asked about (isMatchDrop). A finding is the three
// lines together: the chain, the column titles and the rule.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "check/check.h"
#include "check/recent_timeout.h"
#include "check/sequence.h"
#include "check/source.h"
#include "support/address.h"
#include "support/mutex.h"
#include "vt/reply.h"

namespace check {

// The all-addresses value of dip: every DROP rule with packets matches.
inline constexpr uint32_t kAllAddresses = 0xffffffff;

class Iptables;

// The iptables check's one instance, made on first demand as the registry
// makes it (interval from the "iptables" setting). Never destroyed.
Iptables& SingleIptables();

// One listing of `iptables -nvL -t filter` (8 s time-out). With a reply,
// every DROP rule with packets that concerns dip is sent on it under
// ModIptablesFilter and nothing is logged or remembered; without one, the
// rules not seen by the previous periodic run are logged and the set of
// rules seen is renewed.
void MatchIptablesRule(uint32_t dip, vt::Reply* reply);

// The same for an IPv6 target over `ip6tables -nvL -t filter` (same
// time-out, same self-log errors): every DROP rule with packets whose
// destination covers target, sent as ModIptablesFilter in the IPv4 rules'
// format. Nothing without a reply, and nothing is remembered: the periodic
// check reads the IPv4 table only.
void MatchIp6tablesRule(const support::Address& target, vt::Reply* reply);

// The destination column of an `ip6tables -nvL` rule line, read from its
// fields split at white space: the second field that reads as an IPv6
// address with an optional "/LEN" and an optional leading "!" (the first
// is the source; interface names hold no ":", so the columns before cannot
// be taken for one). The opt column is "--" in some versions and blank in
// others, so the position is not relied on. nullopt when the line has no
// two such fields.
struct Ip6Network {
  std::array<uint8_t, 16> base{};
  unsigned length = 128;
  bool inverted = false;
};
std::optional<Ip6Network> Ip6tablesDestination(std::string_view line);

// Whether an ip6tables rule line is reported for target: it holds "DROP",
// its packet counter is not 0, and its destination covers target ("!"
// inverting that).
bool isMatchDrop6(std::string_view line, const support::Address& target);

// ScanIptables over an `ip6tables -nvL` listing with isMatchDrop6.
void ScanIp6tables(std::string_view listing, const support::Address& target,
                   const std::function<void(std::string_view chain, std::string_view header,
                                            std::string_view rule)>& found);

// Whether line begins, after blanks (spaces only), with the digit 0: the
// first column of a rule line is its packet counter, which begins with 0
// only when it is 0. A line of nothing but blanks is not zero.
bool pktsIsZero(std::string_view line);

// Whether a rule line concerns dip, from its fields split at white space:
//  - a field of the form "d.d.d.d/n" (each d one to three digits, each "."
//    any one character, n one or two digits, nothing after) is a network;
//    its base is the dotted text before the "/" (0 when that does not read
//    as an address) and its mask the top n bits (none for n = 0 or n > 32).
//    When base and dip agree under the mask, a base other than 0 matches at
//    once; a zero base counts as one zero network;
//  - a field that begins with "d.d.d.d" and reads whole as an address
//    matches when it equals dip and is not 0;
//  - after the last field, two zero networks (source and destination both
//    any) match.
bool isMatch(std::string_view line, uint32_t dip);

// Whether a rule line is reported for dip: it holds "DROP", its packet
// counter is not 0, and dip is kAllAddresses or isMatch holds.
bool isMatchDrop(std::string_view line, uint32_t dip);

// The address patterns of isMatch, exposed for their tests: whether field
// is exactly "d.d.d.d/n", and whether it begins with "d.d.d.d" (d one to
// three ASCII digits, "." any one character, n one or two digits).
bool IsNetworkField(std::string_view field);
bool BeginsWithAddress(std::string_view field);

// Calls found(chain, header, rule) for every rule line of listing that
// isMatchDrop reports for dip, in listing order. All three views keep their
// line ends and point into listing; chain and header are "" until the
// listing has shown one. A last line without a line end is not examined.
void ScanIptables(std::string_view listing, uint32_t dip,
                  const std::function<void(std::string_view chain, std::string_view header,
                                           std::string_view rule)>& found);

class Iptables final : public Periodic {
 public:
  // seconds: the "iptables" setting (see Periodic). The listing is
  // `bash -c "iptables -nvL -t filter"` with an 8 s time-out; tests hand
  // their own source.
  explicit Iptables(int64_t seconds, Source listing = DefaultListing(), Source listing6 = DefaultListing6());

  static Source DefaultListing();
  // `bash -c "ip6tables -nvL -t filter"` with the same time-out.
  static Source DefaultListing6();

  // The time-out of the default listing. A call with a reply (Check,
  // Detect) within this long after a listing timed out does not run it
  // again (see RecentTimeout).
  static constexpr std::chrono::seconds kListingTimeout{8};

  // MatchIptablesRule with the all-addresses value and reply: runs the
  // listing afresh. Runs nothing when reply's levels leave out
  // ModIptablesFilter, as it would send nothing.
  void Check(vt::Reply& reply) override;

  // Forgets the rules logged so far, so the next periodic run logs every
  // matching rule again.
  void Init() override;

  // See the free MatchIptablesRule above. A listing that fails is one
  // self-log error; nothing is sent or logged and the remembered rules stay.
  void MatchIptablesRule(uint32_t dip, vt::Reply* reply);

  // See the free MatchIp6tablesRule above.
  void MatchIp6tablesRule(const support::Address& target, vt::Reply* reply);

 private:
  void pass() override { MatchIptablesRule(kAllAddresses, nullptr); }

  // The rules of the last listing a pass applied, under ModIptablesFilter:
  // what Check would send for that listing. Runs nothing.
  FindingCounts found() override;

  const Source listing_;
  const Source listing6_;

  // Periodic runs overlap (the scheduler's and a Refresh's). Each compares
  // its rules with filter, logs the new ones and replaces filter in one
  // step under mu_, so a rule is never logged twice for one state of the
  // table. The listing itself runs outside the lock.
  // A pass's listing is applied only if no newer pass's was (see
  // ReadingOrder): an older listing reaching mu_ last would log its rules
  // again as new.
  support::Mutex mu_;
  std::unordered_set<int64_t> filter GUARDED_BY(mu_);
  uint32_t matched_ GUARDED_BY(mu_) = 0;  // rules of that listing
  ReadingOrder order_;                 // Apply under mu_
  RecentTimeout recentTimeout_{"iptables -nvL -t filter", kListingTimeout};
  RecentTimeout recentTimeout6_{"ip6tables -nvL -t filter", kListingTimeout};
};

}  // namespace check
