#include "check/iptables.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "check/text.h"
#include "support/format.h"
#include "support/logger.h"
#include "support/number.h"
#include "support/quote.h"
#include "support/utf8.h"
#include "vt/log.h"
#include "vt/module.h"
#include "vt/pub.h"

namespace check {
namespace {

using namespace std::chrono_literals;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The address patterns as a set of positions reached in the field. Each
// piece is a run of digits of bounded length or one character of any kind;
// since "any character" may itself be a digit, a piece can end at several
// places, and all of them are carried on. A match never needs more than
// 3+1+3+1+3+1+3+1+2 characters, so positions past 31 bytes cannot matter
// and the set fits one 64-bit word (a character is at most 4 bytes).
using Positions = uint64_t;
constexpr size_t kMaxPosition = 63;

Positions Digits(std::string_view s, Positions from, size_t least, size_t most) {
  Positions to = 0;
  for (size_t p = 0; p <= kMaxPosition && p < s.size() + 1; ++p) {
    if (!(from >> p & 1)) continue;
    for (size_t k = 1; k <= most && p + k <= s.size() && IsDigit(s[p + k - 1]); ++k) {
      if (k >= least && p + k <= kMaxPosition) to |= Positions{1} << (p + k);
    }
  }
  return to;
}

Positions AnyChar(std::string_view s, Positions from) {
  Positions to = 0;
  for (size_t p = 0; p <= kMaxPosition && p < s.size(); ++p) {
    if (!(from >> p & 1) || s[p] == '\n') continue;
    // A valid UTF-8 sequence is one character, and so is each byte that
    // does not begin one.
    size_t q = p + support::DecodeRune(s.substr(p)).size;
    if (q <= kMaxPosition) to |= Positions{1} << q;
  }
  return to;
}

Positions Char(std::string_view s, Positions from, char c) {
  Positions to = 0;
  for (size_t p = 0; p <= kMaxPosition && p < s.size(); ++p) {
    if ((from >> p & 1) && s[p] == c && p + 1 <= kMaxPosition) to |= Positions{1} << (p + 1);
  }
  return to;
}

// Where "d.d.d.d" can end, starting at the field's first byte.
Positions AddressEnds(std::string_view s) {
  Positions at = Digits(s, 1, 1, 3);
  for (int i = 0; i < 3; ++i) at = Digits(s, AnyChar(s, at), 1, 3);
  return at;
}

// The top n bits; none for n = 0 and for n above 32.
uint32_t MaskOf(int n) {
  if (n <= 0 || n > 32) return 0;
  return n == 32 ? 0xffffffffu : ~(0xffffffffu >> n);
}

}  // namespace

bool IsNetworkField(std::string_view field) {
  Positions ends = Digits(field, Char(field, AddressEnds(field), '/'), 1, 2);
  return field.size() <= kMaxPosition && (ends >> field.size() & 1);
}

bool BeginsWithAddress(std::string_view field) { return AddressEnds(field) != 0; }

bool pktsIsZero(std::string_view line) {
  size_t i = line.find_first_not_of(' ');
  return i != std::string_view::npos && line[i] == '0';
}

bool isMatch(std::string_view line, uint32_t dip) {
  bool firstZeroNet = false, secondZeroNet = false;
  bool matched = false;
  ForEachField(line, [&](std::string_view field) {
    // Most fields (counters, targets, interfaces, options) fail at once.
    if (!IsDigit(field[0])) return true;
    if (IsNetworkField(field)) {
      // The pattern ends in "/" and one or two digits, so the last "/" is
      // the one before n; any earlier "/" leaves a base that does not read.
      size_t slash = field.rfind('/');
      auto base = vt::ConvertIPToInt(field.substr(0, slash));
      uint32_t b = base ? *base : 0;
      int n = static_cast<int>(support::ParseUint32(field.substr(slash + 1)).value_or(0));
      uint32_t mask = MaskOf(n);
      if ((b & mask) == (dip & mask)) {
        if (b != 0) {
          matched = true;
          return false;
        }
        if (!firstZeroNet) {
          firstZeroNet = true;
        } else {
          secondZeroNet = true;
        }
      }
    }
    if (BeginsWithAddress(field)) {
      auto value = vt::ConvertIPToInt(field);
      if (value && *value == dip && *value != 0) {
        matched = true;
        return false;
      }
    }
    return true;
  });
  return matched || (firstZeroNet && secondZeroNet);
}

bool isMatchDrop(std::string_view line, uint32_t dip) {
  if (line.find("DROP") == std::string_view::npos) return false;
  if (pktsIsZero(line)) return false;
  if (dip == kAllAddresses) return true;
  return isMatch(line, dip);
}

namespace {

using Found = std::function<void(std::string_view, std::string_view, std::string_view)>;

// ScanIptables with the rule lines to report picked by reported: the same
// walk for the IPv4 and the IPv6 listing, which share their layout.
void ScanListing(std::string_view listing, const std::function<bool(std::string_view)>& reported,
                 const Found& found) {
  std::string_view chain, header;
  ForEachLine(listing, LastLine::kSkipUnterminated, [&](std::string_view line) {
    if (line.size() >= 5 && line.starts_with("Chain")) {
      chain = line;
    } else if (line.size() >= 5 && line.starts_with(" pkts")) {
      header = line;
    } else if (reported(line)) {
      found(chain, header, line);
    }
    return true;
  });
}

// Whether listing is a listing of the filter table (which always has its
// chains); says so when not. command names the listing's command.
bool ListsChains(const std::string& listing, std::string_view command) {
  if (listing.empty() || listing.starts_with("Chain") || listing.find("\nChain") != std::string::npos) return true;
  support::Errorln(std::string(command) + " printed no chain: " + support::QuoteOutside(listing, kQuotedLine));
  return false;
}

}  // namespace

void ScanIptables(std::string_view listing, uint32_t dip, const Found& found) {
  ScanListing(listing, [dip](std::string_view line) { return isMatchDrop(line, dip); }, found);
}

void MatchIptablesRule(uint32_t dip, vt::Reply* reply) { SingleIptables().MatchIptablesRule(dip, reply); }

namespace {

// "2001:db8::/64", "!::/0", "2001:db8::1" (a host, as -n prints /128).
std::optional<Ip6Network> ReadIp6Network(std::string_view field) {
  Ip6Network out;
  if (field.starts_with('!')) {
    out.inverted = true;
    field.remove_prefix(1);
  }
  if (field.find(':') == std::string_view::npos) return std::nullopt;
  std::string_view address = field;
  if (auto slash = field.find('/'); slash != std::string_view::npos) {
    address = field.substr(0, slash);
    std::string_view len = field.substr(slash + 1);
    if (len.empty() || len.size() > 3) return std::nullopt;
    unsigned n = 0;
    for (char c : len) {
      if (!IsDigit(c)) return std::nullopt;
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n > 128) return std::nullopt;
    out.length = n;
  }
  if (address.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  std::memcpy(text, address.data(), address.size());
  if (::inet_pton(AF_INET6, text, out.base.data()) != 1) return std::nullopt;
  return out;
}

bool Covers(const Ip6Network& net, const std::array<uint8_t, 16>& a) {
  const unsigned whole = net.length / 8;
  bool in = std::memcmp(a.data(), net.base.data(), whole) == 0;
  if (in && net.length % 8 != 0) {
    const uint8_t mask = static_cast<uint8_t>(0xff00u >> (net.length % 8));
    in = ((a[whole] ^ net.base[whole]) & mask) == 0;
  }
  return in != net.inverted;
}

}  // namespace

std::optional<Ip6RuleNetworks> Ip6tablesNetworks(std::string_view line) {
  int found = 0;
  Ip6RuleNetworks out;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && IsSpace(line[at])) at++;
    size_t end = at;
    while (end < line.size() && !IsSpace(line[end])) end++;
    if (end == at) break;
    if (auto net = ReadIp6Network(line.substr(at, end - at))) {
      if (++found == 1) {
        out.source = *net;
      } else {
        out.destination = *net;
        return out;
      }
    }
    at = end;
  }
  return std::nullopt;
}

bool isMatchDrop6(std::string_view line, const support::Address& target) {
  if (!target.IsV6() || line.find("DROP") == std::string_view::npos || pktsIsZero(line)) return false;
  auto networks = Ip6tablesNetworks(line);
  if (!networks) return false;
  auto any = [](const Ip6Network& n) { return n.length == 0 && !n.inverted; };
  const Ip6Network& s = networks->source;
  const Ip6Network& d = networks->destination;
  if (any(s) && any(d)) return true;
  return (!any(s) && Covers(s, target.v6)) || (!any(d) && Covers(d, target.v6));
}

void ScanIp6tables(std::string_view listing, const support::Address& target, const Found& found) {
  ScanListing(listing, [&target](std::string_view line) { return isMatchDrop6(line, target); }, found);
}

void MatchIp6tablesRule(const support::Address& target, vt::Reply* reply) {
  SingleIptables().MatchIp6tablesRule(target, reply);
}

Source Iptables::DefaultListing() {
  return CommandSource(kListingTimeout, "bash", {"-c", "iptables -nvL -t filter"});
}

Source Iptables::DefaultListing6() {
  return CommandSource(kListingTimeout, "bash", {"-c", "ip6tables -nvL -t filter"});
}

Iptables::Iptables(int64_t seconds, Source listing, Source listing6)
    : Periodic(seconds), listing_(std::move(listing)), listing6_(std::move(listing6)) {}

void Iptables::MatchIp6tablesRule(const support::Address& target, vt::Reply* reply) {
  support::Trace();
  if (reply == nullptr || !target.IsV6()) return;
  if (recentTimeout6_.Skip()) return;
  auto listing = listing6_();
  recentTimeout6_.Record(listing);
  if (!listing) {
    support::Errorln(listing.error());
    return;
  }
  if (!ListsChains(*listing, "ip6tables -nvL -t filter")) return;
  ScanIp6tables(*listing, target, [&](std::string_view chain, std::string_view header, std::string_view rule) {
    reply->Send(vt::ModIptablesFilter, support::Format("%s    %s    %s", chain, header, Chomp(rule)));
  });
}

void Iptables::Check(vt::Reply& reply) {
  // A caller who asked for errors only must not wait for a 20,000-rule
  // listing whose every line it would drop.
  if ((vt::ModLevel(vt::ModIptablesFilter) & reply.Level) == 0) return;
  MatchIptablesRule(kAllAddresses, &reply);
}

FindingCounts Iptables::found() {
  FindingCounts counts{};
  support::MutexLock lock(mu_);
  counts[vt::ModIptablesFilter] = matched_;
  return counts;
}

void Iptables::Init() {
  support::MutexLock lock(mu_);
  filter = {};
}

void Iptables::MatchIptablesRule(uint32_t dip, vt::Reply* reply) {
  support::Trace();
  const uint64_t taken = reply == nullptr ? order_.Take() : 0;
  if (reply != nullptr && recentTimeout_.Skip()) return;
  auto listing = listing_();
  recentTimeout_.Record(listing);
  if (!listing) {
    support::Errorln(listing.error());
    return;
  }

  if (!ListsChains(*listing, "iptables -nvL -t filter")) return;
  if (reply != nullptr) {
    ScanIptables(*listing, dip, [&](std::string_view chain, std::string_view header, std::string_view rule) {
      reply->Send(vt::ModIptablesFilter, support::Format("%s    %s    %s", chain, header, Chomp(rule)));
    });
    return;
  }

  struct Rule {
    int64_t hash;
    std::string_view chain, header, rule;
  };
  std::vector<Rule> rules;
  std::string joined;
  ScanIptables(*listing, dip, [&](std::string_view chain, std::string_view header, std::string_view rule) {
    joined.assign(chain);
    joined.append(header);
    joined.append(rule);
    rules.push_back({vt::SimpleHash(joined), chain, header, rule});
  });

  std::unordered_set<int64_t> seen;
  seen.reserve(rules.size());
  support::MutexLock lock(mu_);
  if (!order_.Apply(taken)) return;
  for (const Rule& r : rules) {
    seen.insert(r.hash);
    if (filter.contains(r.hash)) continue;
    // The listing's text goes in as arguments, never as the format, so a
    // percent sign in a rule's comment reaches the log as it is.
    vt::Log(vt::ModIptablesFilter, "\n    %s    %s    %s", r.chain, r.header, Chomp(r.rule));
  }
  filter = std::move(seen);
  matched_ = static_cast<uint32_t>(rules.size());
}

}  // namespace check
