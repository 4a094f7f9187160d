#include "link/nft.h"

#include <arpa/inet.h>
#include <endian.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "link/nft_trace.h"
#include "support/format.h"
#include "support/number.h"
#include "support/quote.h"

namespace vtlink {
namespace {

// The attributes of one level, each kept when its type is known and its
// payload has the size that type needs; any other is an error.
struct Attrs {
  std::array<const nlattr*, NFTA_TRACE_MAX + 1> at{};
  bool bad = false;
};

int OnTraceAttr(const nlattr* a, void* data) {
  auto* attrs = static_cast<Attrs*>(data);
  const uint16_t type = mnl_attr_get_type(a);
  if (type > NFTA_TRACE_MAX) return MNL_CB_OK;
  const uint16_t len = mnl_attr_get_payload_len(a);
  bool ok = true;
  switch (type) {
    case NFTA_TRACE_TABLE:
    case NFTA_TRACE_CHAIN: ok = len > 0 && len <= 256; break;
    case NFTA_TRACE_RULE_HANDLE: ok = len == sizeof(uint64_t); break;
    case NFTA_TRACE_TYPE:
    case NFTA_TRACE_ID:
    case NFTA_TRACE_POLICY: ok = len == sizeof(uint32_t); break;
    case NFTA_TRACE_VERDICT: ok = len >= sizeof(nlattr); break;
    default: return MNL_CB_OK;
  }
  if (!ok) {
    attrs->bad = true;
    return MNL_CB_ERROR;
  }
  attrs->at[type] = a;
  return MNL_CB_OK;
}

int OnVerdictAttr(const nlattr* a, void* data) {
  if (mnl_attr_get_type(a) == NFTA_VERDICT_CODE) {
    if (mnl_attr_get_payload_len(a) != sizeof(uint32_t)) return MNL_CB_ERROR;
    *static_cast<std::optional<uint32_t>*>(data) = ntohl(mnl_attr_get_u32(a));
  }
  return MNL_CB_OK;
}

// A string attribute as the kernel sends it, cut at its first NUL.
std::string Name(const nlattr* a) {
  std::string_view s(static_cast<const char*>(mnl_attr_get_payload(a)), mnl_attr_get_payload_len(a));
  return std::string(s.substr(0, s.find('\0')));
}

uint32_t U32(const nlattr* a) { return ntohl(mnl_attr_get_u32(a)); }

bool IsDrop(uint32_t code) {
  // A drop may carry an errno in its upper bits; the negative codes of
  // nf_tables (continue, jump, goto, return) are never drops.
  return static_cast<int32_t>(code) >= 0 && (code & NF_VERDICT_MASK) == NF_DROP;
}

}  // namespace

support::Result<std::optional<TraceEvent>> DecodeTraceEvent(std::span<const uint8_t> message) {
  if (message.size() < NLMSG_HDRLEN) return support::Fail("nftables trace: message shorter than its header");
  const auto* nlh = reinterpret_cast<const nlmsghdr*>(message.data());
  if (nlh->nlmsg_len > message.size() || nlh->nlmsg_len < NLMSG_HDRLEN) {
    return support::Fail(support::Format("nftables trace: message length %d outside the %d bytes read",
                                         nlh->nlmsg_len, message.size()));
  }
  if (nlh->nlmsg_type != (NFNL_SUBSYS_NFTABLES << 8 | NFT_MSG_TRACE)) return std::optional<TraceEvent>();
  if (nlh->nlmsg_len < NLMSG_HDRLEN + sizeof(nfgenmsg)) return support::Fail("nftables trace: message cut short");
  // Read with libmnl's bounded walk: libnftnl's own reader ends the
  // process on an attribute it finds malformed.
  Attrs attrs;
  if (mnl_attr_parse(nlh, sizeof(nfgenmsg), OnTraceAttr, &attrs) < MNL_CB_STOP || attrs.bad) {
    return support::Fail("nftables trace: attributes do not read");
  }
  const auto& a = attrs.at;
  if (!a[NFTA_TRACE_ID] || !a[NFTA_TRACE_TYPE] || !a[NFTA_TRACE_TABLE] || !a[NFTA_TRACE_CHAIN]) {
    return support::Fail("nftables trace: event without id, type, table or chain");
  }
  TraceEvent e;
  e.id = U32(a[NFTA_TRACE_ID]);
  e.type = U32(a[NFTA_TRACE_TYPE]);
  e.family = static_cast<const nfgenmsg*>(mnl_nlmsg_get_payload(nlh))->nfgen_family;
  e.table = Name(a[NFTA_TRACE_TABLE]);
  e.chain = Name(a[NFTA_TRACE_CHAIN]);
  if (a[NFTA_TRACE_RULE_HANDLE]) e.handle = be64toh(mnl_attr_get_u64(a[NFTA_TRACE_RULE_HANDLE]));
  if (a[NFTA_TRACE_POLICY]) e.policy = U32(a[NFTA_TRACE_POLICY]);
  if (a[NFTA_TRACE_VERDICT]) {
    if (mnl_attr_parse_nested(a[NFTA_TRACE_VERDICT], OnVerdictAttr, &e.verdict) < MNL_CB_STOP) {
      return support::Fail("nftables trace: a verdict that does not read");
    }
  }
  return std::optional<TraceEvent>(std::move(e));
}

support::Status DecodeTraceDatagram(std::span<const uint8_t> datagram,
                                    const std::function<void(const TraceEvent&)>& sink) {
  while (datagram.size() >= NLMSG_HDRLEN) {
    uint32_t len;
    std::memcpy(&len, datagram.data(), sizeof len);
    // Compared unsigned with what is left: a length of 2 GiB or more must
    // not pass for a short one.
    if (len < NLMSG_HDRLEN || len > datagram.size()) {
      return support::Fail(support::Format("nftables trace: message length %d outside the %d bytes left", len,
                                           datagram.size()));
    }
    auto event = DecodeTraceEvent(datagram.first(len));
    if (!event) return std::unexpected(event.error());
    if (*event) sink(**event);
    datagram = datagram.subspan(std::min<size_t>(NLMSG_ALIGN(len), datagram.size()));
  }
  return {};
}

std::string FamilyName(uint32_t family) {
  switch (family) {
    case NFPROTO_INET: return "inet";
    case NFPROTO_IPV4: return "ip";
    case NFPROTO_ARP: return "arp";
    case NFPROTO_NETDEV: return "netdev";
    case NFPROTO_BRIDGE: return "bridge";
    case NFPROTO_IPV6: return "ip6";
    default: return "family " + std::to_string(family);
  }
}

void ProbeTrace::Add(const TraceEvent& e) {
  auto at = std::find(ids_.begin(), ids_.end(), e.id);
  const bool bound = at != ids_.end();
  // Only the rule that marks a packet speaks for it, the one rule event of
  // a probe's chain with a rule handle: every probe's chain hooks at the
  // same priority, so a packet another probe marked first also passes
  // through this probe's chain, which the kernel then traces too (its end,
  // a rule event without a handle as of Linux 6.18, and its policy).
  const bool marking = e.type == NFT_TRACETYPE_RULE && e.handle &&
                       (e.family == NFPROTO_IPV4 || e.family == NFPROTO_IPV6) && e.table.starts_with(kTraceTablePrefix);
  const bool ownTable = e.family == ownFamily_ && e.table == ownTable_;
  if (marking) {
    if (ownTable && (ownChain_.empty() || e.chain == ownChain_)) {
      if (!bound && ids_.size() < kMaxIds) ids_.push_back(e.id);
    } else if (bound) {
      // The kernel's id of a packet is made from where its buffer lies, so a
      // later packet of another probe can come with an id this one bound.
      ids_.erase(at);
    }
    return;
  }
  if (ownTable) return;
  if (!bound) return;
  NftStop stop{e.family, e.table, e.chain, std::nullopt};
  if (e.type == NFT_TRACETYPE_RULE && e.verdict && IsDrop(*e.verdict) && e.handle) {
    stop.handle = e.handle;
  } else if (!(e.type == NFT_TRACETYPE_POLICY && e.policy && IsDrop(*e.policy))) {
    return;
  }
  if (stops_.size() < kMaxStops && std::find(stops_.begin(), stops_.end(), stop) == stops_.end()) {
    stops_.push_back(std::move(stop));
  }
}

bool NftWord(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name.front())) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '.' || c == '/' || c == '-';
  });
}

bool RuleLineFinder::Feed(std::string_view piece) {
  while (!found_ && !piece.empty()) {
    size_t end = piece.find('\n');
    std::string_view part = piece.substr(0, end);
    piece.remove_prefix(end == std::string_view::npos ? piece.size() : end + 1);
    if (!skipping_) {
      if (partial_.size() + part.size() > kMaxLine) {
        skipping_ = true;
        partial_.clear();
      } else {
        partial_.append(part);
      }
    }
    if (end == std::string_view::npos) break;
    if (!skipping_) line(partial_);
    partial_.clear();
    skipping_ = false;
  }
  return !found_;
}

void RuleLineFinder::End() {
  if (!found_ && !skipping_ && !partial_.empty()) line(partial_);
  partial_.clear();
  skipping_ = false;
}

void RuleLineFinder::line(std::string_view l) {
  constexpr std::string_view kMark = " # handle ";
  while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r')) l.remove_suffix(1);
  const size_t mark = l.rfind(kMark);
  if (mark == std::string_view::npos) return;
  auto handle = support::ParseInt64(l.substr(mark + kMark.size()));
  if (!handle || *handle < 0 || static_cast<uint64_t>(*handle) != handle_) return;
  std::string_view body = l.substr(0, mark);
  while (!body.empty() && (body.front() == ' ' || body.front() == '\t')) body.remove_prefix(1);
  // A chain's or table's own opening line carries a handle too; a rule's
  // never opens a block.
  if (body.empty() || body.ends_with("{") || body.starts_with("#")) return;
  found_ = std::string(body);
}

namespace {

// The number that starts s, and its length; none for no digits.
std::optional<std::pair<uint64_t, size_t>> LeadingNumber(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && n < 20 && s[n] >= '0' && s[n] <= '9') n++;
  if (n == 0) return std::nullopt;
  auto v = support::ParseInt64(s.substr(0, n));
  if (!v || *v < 0) return std::nullopt;
  return std::pair<uint64_t, size_t>{static_cast<uint64_t>(*v), n};
}

}  // namespace

RuleText StatelessRule(std::string_view line) {
  RuleText out;
  constexpr std::string_view kCounter = "counter ";
  bool quoted = false;
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '"') quoted = !quoted;
    const bool wordStart = i == 0 || line[i - 1] == ' ';
    if (!quoted && wordStart && line.substr(i).starts_with(kCounter)) {
      std::string_view rest = line.substr(i + kCounter.size());
      if (rest.starts_with("packets ")) {
        auto packets = LeadingNumber(rest.substr(8));
        if (packets && rest.substr(8 + packets->second).starts_with(" bytes ")) {
          auto bytes = LeadingNumber(rest.substr(8 + packets->second + 7));
          if (bytes) {
            if (!out.packets) out.packets = packets->first;
            out.text += "counter";
            i += kCounter.size() + 8 + packets->second + 7 + bytes->second;
            continue;
          }
        }
      } else if (rest.starts_with("name ") && !out.namedCounter) {
        std::string_view name = rest.substr(5);
        if (name.starts_with('"')) {
          size_t close = name.find('"', 1);
          if (close != std::string_view::npos) out.namedCounter = std::string(name.substr(1, close - 1));
        } else {
          out.namedCounter = std::string(name.substr(0, name.find(' ')));
        }
      }
    }
    out.text += c;
    i++;
  }
  return out;
}

std::optional<uint64_t> CounterPackets(std::string_view listing) {
  const size_t at = listing.find("packets ");
  if (at == std::string_view::npos) return std::nullopt;
  auto n = LeadingNumber(listing.substr(at + 8));
  if (!n) return std::nullopt;
  return n->first;
}

std::string FormatNftStop(const NftStop& stop, std::string_view rule, std::optional<uint64_t> packets) {
  // Names and rules are the kernel's and nft's bytes: one line, whatever
  // they hold.
  std::string out = "nft table " + FamilyName(stop.family) + " " + support::QuoteOutside(stop.table, 256) +
                    " chain " + support::QuoteOutside(stop.chain, 256) + ": ";
  if (!stop.handle) return out + "policy drop";
  out += support::QuoteOutside(rule, RuleLineFinder::kMaxLine);
  if (packets) out += " (packets " + std::to_string(*packets) + ")";
  return out;
}

}  // namespace vtlink
