/*
 * Tests the trace decoding, probe binding, listing search and text helpers declared in link/nft.h.
 * Message builds real nf_tables trace messages with libmnl from a Fields record, and those bytes
 * go through DecodeTraceEvent and DecodeTraceDatagram. The ProbeTrace tests skip netlink: Event
 * builds TraceEvent values directly and feeds them in order, checking which ids bind and which
 * drops become stops. RuleLineFinder is fed one fixed listing in pieces of several sizes;
 * StatelessRule, CounterPackets, FormatNftStop and NftWord are checked against literal strings.
 */
#include "link/nft.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>

#include <array>

namespace vtlink {
namespace {

// A trace message as nf_tables sends it (nf_tables_trace.c): the
// nfgenmsg with the table's family, then the attributes in big-endian.
struct Built {
  // Aligned for nlmsghdr so mnl_nlmsg_put_header can write the header in place; 1024 bytes is
  // enough for one message with these short names.
  alignas(nlmsghdr) std::array<uint8_t, 1024> buf{};
  size_t size = 0;
  std::span<const uint8_t> bytes() const { return {buf.data(), size}; }
};

// The defaults describe a rule event in which rule 7 of inet filter output drops the packet; each
// test changes only the fields its case needs.
struct Fields {
  uint32_t id = 0x1234;
  uint32_t type = NFT_TRACETYPE_RULE;
  // One byte, because nfgen_family is a single byte.
  uint8_t family = NFPROTO_INET;
  const char* table = "filter";
  const char* chain = "output";
  std::optional<uint64_t> handle = 7;
  std::optional<int32_t> verdict = NF_DROP;
  std::optional<uint32_t> policy;
  // nfnetlink puts the subsystem in the high byte and the message type in the low byte.
  uint16_t msgType = NFNL_SUBSYS_NFTABLES << 8 | NFT_MSG_TRACE;
  bool shortId = false;  // the id in 2 bytes instead of 4
};

Built Message(const Fields& f) {
  Built b;
  // Every later put appends an attribute and grows nlmsg_len, so at the end nlmsg_len holds the
  // whole message's size.
  nlmsghdr* nlh = mnl_nlmsg_put_header(b.buf.data());
  nlh->nlmsg_type = f.msgType;
  auto* g = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
  g->nfgen_family = f.family;
  if (f.table) mnl_attr_put_strz(nlh, NFTA_TRACE_TABLE, f.table);
  if (f.chain) mnl_attr_put_strz(nlh, NFTA_TRACE_CHAIN, f.chain);
  // The mnl put helpers write values in host order, so each value is converted to big-endian
  // first, as the kernel sends them.
  if (f.handle) mnl_attr_put_u64(nlh, NFTA_TRACE_RULE_HANDLE, htobe64(*f.handle));
  mnl_attr_put_u32(nlh, NFTA_TRACE_TYPE, htonl(f.type));
  if (f.shortId) {
    // Two bytes where four are expected: the wrong-size attribute that the test further down must
    // see rejected.
    mnl_attr_put_u16(nlh, NFTA_TRACE_ID, htons(static_cast<uint16_t>(f.id)));
  } else {
    mnl_attr_put_u32(nlh, NFTA_TRACE_ID, htonl(f.id));
  }
  if (f.verdict) {
    // The verdict is a nested attribute holding NFTA_VERDICT_CODE; a jump also carries the target
    // chain's name inside the same nest.
    nlattr* nest = mnl_attr_nest_start(nlh, NFTA_TRACE_VERDICT);
    mnl_attr_put_u32(nlh, NFTA_VERDICT_CODE, htonl(static_cast<uint32_t>(*f.verdict)));
    if (*f.verdict == NFT_JUMP) mnl_attr_put_strz(nlh, NFTA_VERDICT_CHAIN, "c2");
    mnl_attr_nest_end(nlh, nest);
  }
  if (f.policy) mnl_attr_put_u32(nlh, NFTA_TRACE_POLICY, htonl(*f.policy));
  b.size = nlh->nlmsg_len;
  return b;
}

TEST(DecodeTraceEvent, TheFieldsTheProbeNeeds) {
  // The outer Result says whether decoding failed; the inner optional says whether the message was
  // a trace event at all.
  auto e = DecodeTraceEvent(Message({}).bytes());
  ASSERT_TRUE(e.has_value()) << e.error();
  ASSERT_TRUE(e->has_value());
  EXPECT_EQ((*e)->id, 0x1234u);
  EXPECT_EQ((*e)->type, uint32_t{NFT_TRACETYPE_RULE});
  EXPECT_EQ((*e)->family, uint32_t{NFPROTO_INET});
  EXPECT_EQ((*e)->table, "filter");
  EXPECT_EQ((*e)->chain, "output");
  EXPECT_EQ((*e)->handle, 7u);
  EXPECT_EQ((*e)->verdict, uint32_t{NF_DROP});
  EXPECT_FALSE((*e)->policy);

  // A policy event has no rule handle and no rule verdict, only the chain's policy attribute.
  Fields policy;
  policy.type = NFT_TRACETYPE_POLICY;
  policy.handle.reset();
  policy.verdict.reset();
  policy.policy = NF_DROP;
  e = DecodeTraceEvent(Message(policy).bytes());
  ASSERT_TRUE(e.has_value() && e->has_value());
  EXPECT_FALSE((*e)->handle);
  EXPECT_EQ((*e)->policy, uint32_t{NF_DROP});

  // Another message of the subsystem is no event; one without its table,
  // or cut short, is an error.
  Fields other;
  // Another message of the same subsystem decodes to an empty optional, not to an error.
  other.msgType = NFNL_SUBSYS_NFTABLES << 8 | NFT_MSG_NEWRULE;
  e = DecodeTraceEvent(Message(other).bytes());
  ASSERT_TRUE(e.has_value());
  EXPECT_FALSE(e->has_value());
  Fields noTable;
  noTable.table = nullptr;
  EXPECT_FALSE(DecodeTraceEvent(Message(noTable).bytes()).has_value());
  // An attribute of the wrong size is an error, not the end of the
  // process (libnftnl's reader exits on one).
  Fields shortId;
  shortId.shortId = true;
  EXPECT_FALSE(DecodeTraceEvent(Message(shortId).bytes()).has_value());
  Built whole = Message({});
  // Cutting 4 bytes leaves the last attribute short; 10 bytes is shorter even than the 16-byte
  // netlink header.
  EXPECT_FALSE(DecodeTraceEvent(whole.bytes().first(whole.size - 4)).has_value());
  EXPECT_FALSE(DecodeTraceEvent(whole.bytes().first(10)).has_value());
}

TEST(DecodeTraceDatagram, MessagesBackToBack) {
  Built one = Message({});
  Fields f2;
  f2.id = 99;
  Built two = Message(f2);
  std::vector<uint8_t> datagram(one.bytes().begin(), one.bytes().end());
  // Pads the first message to the 4-byte netlink alignment, so the second starts where the walk
  // looks for it.
  datagram.resize(NLMSG_ALIGN(datagram.size()));
  datagram.insert(datagram.end(), two.bytes().begin(), two.bytes().end());
  std::vector<uint32_t> ids;
  auto walk = [&](std::span<const uint8_t> d) {
    // Cleared on each walk, so the second walk shows whether any event reached the sink before the
    // error.
    ids.clear();
    return DecodeTraceDatagram(d, [&](const TraceEvent& e) { ids.push_back(e.id); });
  };
  EXPECT_TRUE(walk(datagram).has_value());
  EXPECT_EQ(ids, (std::vector<uint32_t>{0x1234, 99}));
  // A length of 2 GiB must not read as a short one.
  std::vector<uint8_t> huge = datagram;
  // On a little-endian host, byte 3 is the top byte of the first header's nlmsg_len. Setting it to
  // 0x80 adds 2 GiB, far past the datagram's size, so the walk must fail before either event
  // reaches the sink.
  huge[3] = 0x80;
  EXPECT_FALSE(walk(huge).has_value());
  EXPECT_TRUE(ids.empty());
}

// Fills the fields in TraceEvent's declared order; the family defaults to inet, as for the tables
// a stop is found in.
TraceEvent Event(uint32_t id, const char* table, const char* chain, uint32_t type, std::optional<uint64_t> handle,
                 std::optional<uint32_t> verdict, std::optional<uint32_t> policy = std::nullopt,
                 uint32_t family = NFPROTO_INET) {
  return TraceEvent{id, type, family, table, chain, handle, verdict, policy};
}

// NFT_JUMP and NFT_CONTINUE are negative enum values; they are cast to the unsigned form a decoded
// verdict holds.
constexpr uint32_t kJump = static_cast<uint32_t>(NFT_JUMP);
constexpr uint32_t kContinue = static_cast<uint32_t>(NFT_CONTINUE);

TEST(ProbeTrace, StopsOfTheProbesOwnPackets) {
  const char* own = "vantoreld_probe_1";
  // The probe's own marking rule: its table, ipv4, handle 2, verdict continue. This is the event
  // that binds an id to the probe.
  auto mine = [&](uint32_t id) {
    return Event(id, own, "output", NFT_TRACETYPE_RULE, 2, kContinue, std::nullopt, NFPROTO_IPV4);
  };
  const NftStop dropRule{NFPROTO_INET, "filter", "output", 7};
  // Each row gives the events fed in order to a fresh ProbeTrace and the stops expected. The rows
  // cover ids bound by another probe, chain ends without a handle in the own table, the same table
  // name in another family, an errno above the drop code, a jump before the drop, and one place
  // stopped twice but listed once.
  struct Row {
    const char* name;
    std::vector<TraceEvent> events;
    std::vector<NftStop> want;
  } rows[] = {
      {"a rule drops", {mine(1), Event(1, "filter", "output", NFT_TRACETYPE_RULE, 7, NF_DROP)}, {dropRule}},
      {"a drop with an errno in its upper bits",
       {mine(1), Event(1, "filter", "output", NFT_TRACETYPE_RULE, 7, 1u << 16 | NF_DROP)},
       {dropRule}},
      {"another probe's packet", {mine(1), Event(2, "filter", "output", NFT_TRACETYPE_RULE, 7, NF_DROP)}, {}},
      {"another probe's table binds nothing",
       {Event(3, "vantoreld_probe_2", "output", NFT_TRACETYPE_RULE, 2, kContinue, std::nullopt, NFPROTO_IPV4),
        Event(3, "filter", "output", NFT_TRACETYPE_RULE, 7, NF_DROP)},
       {}},
      {"another probe's packet passing through this table's chain",
       {Event(3, "vantoreld_probe_2", "output", NFT_TRACETYPE_RULE, 2, kContinue, std::nullopt, NFPROTO_IPV4),
        Event(3, own, "output", NFT_TRACETYPE_RULE, std::nullopt, kContinue, std::nullopt, NFPROTO_IPV4),
        Event(3, own, "output", NFT_TRACETYPE_POLICY, std::nullopt, NF_ACCEPT, NF_ACCEPT, NFPROTO_IPV4),
        Event(3, "filter", "output", NFT_TRACETYPE_RULE, 7, NF_DROP)},
       {}},
      {"an id another probe's packet comes with later",
       {mine(3), Event(3, "vantoreld_probe_2", "output", NFT_TRACETYPE_RULE, 2, kContinue, std::nullopt, NFPROTO_IPV4),
        Event(3, "filter", "output", NFT_TRACETYPE_RULE, 7, NF_DROP)},
       {}},
      // Probes at once: another probe's packet, marked by its own table,
      // then passes this one's chains to their policy.
      // The chain's end as Linux 6.18 reports it: a rule event without a
      // handle, then the policy.
      {"the own chain's end binds nothing",
       {Event(4, own, "prerouting", NFT_TRACETYPE_RULE, std::nullopt, kContinue, std::nullopt, NFPROTO_IPV4),
        Event(4, own, "prerouting", NFT_TRACETYPE_POLICY, std::nullopt, std::nullopt, NF_ACCEPT, NFPROTO_IPV4),
        Event(4, "vt", "input", NFT_TRACETYPE_RULE, 7, NF_DROP)},
       {}},
      {"a table of the same name in another family binds nothing",
       {Event(3, own, "output", NFT_TRACETYPE_RULE, 2, kContinue), Event(3, "filter", "output", NFT_TRACETYPE_RULE, 7, NF_DROP)},
       {}},
      {"jump, then a drop in the chain jumped to",
       {mine(1), Event(1, "filter", "output", NFT_TRACETYPE_RULE, 7, kJump),
        Event(1, "filter", "c2", NFT_TRACETYPE_RULE, 9, NF_DROP)},
       {{NFPROTO_INET, "filter", "c2", 9}}},
      {"a policy drop",
       {mine(1), Event(1, "filter", "input", NFT_TRACETYPE_POLICY, std::nullopt, NF_DROP, NF_DROP)},
       {{NFPROTO_INET, "filter", "input", std::nullopt}}},
      {"accepts and a policy accept",
       {mine(1), Event(1, "filter", "output", NFT_TRACETYPE_RULE, 7, NF_ACCEPT),
        Event(1, "filter", "output", NFT_TRACETYPE_POLICY, std::nullopt, NF_ACCEPT, NF_ACCEPT)},
       {}},
      {"the request and the reply, the same rule once",
       {mine(1), Event(1, "filter", "output", NFT_TRACETYPE_RULE, 7, NF_DROP), mine(5),
        Event(5, "filter", "output", NFT_TRACETYPE_RULE, 7, NF_DROP),
        Event(5, "filter", "input", NFT_TRACETYPE_RULE, 3, NF_DROP)},
       {dropRule, {NFPROTO_INET, "filter", "input", 3}}},
  };
  // A new ProbeTrace for each row, so ids bound in one row never carry into the next.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProbeTrace trace(NFPROTO_IPV4, own);
    for (const TraceEvent& e : row.events) trace.Add(e);
    EXPECT_EQ(trace.Stops(), row.want);
  }

  // A table that several probes share: each binds by its own chain.
  ProbeTrace second(NFPROTO_IPV4, own, "p1");
  // Id 5 is bound by chain p0, another probe's, so its drop in vt input is ignored. Id 6 is bound
  // by p1, this trace's chain, so only vt output rule 8 becomes a stop.
  for (const TraceEvent& e : {Event(5, own, "p0", NFT_TRACETYPE_RULE, 9, kContinue, std::nullopt, NFPROTO_IPV4),
                              Event(5, "vt", "input", NFT_TRACETYPE_RULE, 7, NF_DROP),
                              Event(6, own, "p1", NFT_TRACETYPE_RULE, 10, kContinue, std::nullopt, NFPROTO_IPV4),
                              Event(6, "vt", "output", NFT_TRACETYPE_RULE, 8, NF_DROP)}) {
    second.Add(e);
  }
  EXPECT_EQ(second.Stops(), (std::vector<NftStop>{{NFPROTO_INET, "vt", "output", 8}}));

  // Whatever the kernel sends, what is kept is bounded.
  ProbeTrace flood(NFPROTO_IPV4, own);
  // Every id binds and then drops at a handle equal to the id, so every drop is a new place; the
  // stops still stop growing at kMaxStops.
  for (uint32_t id = 0; id < 1000; id++) {
    flood.Add(mine(id));
    flood.Add(Event(id, "filter", "output", NFT_TRACETYPE_RULE, id, NF_DROP));
  }
  EXPECT_EQ(flood.Stops().size(), ProbeTrace::kMaxStops);
}

// `nft -a list chain inet filter output` with counters, as nft 1.0.6
// prints it.
const std::string kChain = R"(table inet filter {
	chain output { # handle 1
		type filter hook output priority filter; policy accept;
		ip daddr 10.9.0.2 counter packets 1 bytes 84 drop # handle 5
		ip daddr . icmp type { 10.9.0.3 . echo-request } counter packets 0 bytes 0 drop # handle 7
		ip daddr @blocked counter name "probes" drop # handle 12
		jump c2 # handle 17
	}
}
)";

TEST(RuleLineFinder, TheLineOfTheHandleInAnyPieces) {
  struct Row {
    uint64_t handle;
    std::optional<std::string> want;
  } rows[] = {
      {5, "ip daddr 10.9.0.2 counter packets 1 bytes 84 drop"},
      {7, "ip daddr . icmp type { 10.9.0.3 . echo-request } counter packets 0 bytes 0 drop"},
      {17, "jump c2"},
      // The chain's own handle is no rule's.
      {1, std::nullopt},
      {6, std::nullopt},
  };
  for (const Row& row : rows) {
    // Pieces of 1, 7 and all bytes split lines, and the " # handle N" mark, at many points; the
    // result must not depend on where the splits fall.
    for (size_t piece : {size_t{1}, size_t{7}, kChain.size()}) {
      SCOPED_TRACE(std::to_string(row.handle) + " in pieces of " + std::to_string(piece));
      RuleLineFinder f(row.handle);
      // Stops early once Feed reports the line found; End then closes any partial last line.
      for (size_t at = 0; at < kChain.size() && f.Feed(std::string_view(kChain).substr(at, piece)); at += piece) {
      }
      f.End();
      EXPECT_EQ(f.Line(), row.want);
    }
  }
  // A last line without its line end; a line past the bound is passed over.
  RuleLineFinder last(3);
  // No line end here: only End passes the buffered text on as a line. The leading tab and the
  // handle mark are stripped, leaving "drop".
  last.Feed("\tdrop # handle 3");
  last.End();
  EXPECT_EQ(last.Line(), "drop");
  RuleLineFinder longLine(3);
  // This line carries handle 3 but is longer than kMaxLine, so it is passed over; the next line,
  // which also carries handle 3, is the one found.
  longLine.Feed(std::string(RuleLineFinder::kMaxLine + 10, 'x') + " # handle 3\n");
  longLine.Feed("counter drop # handle 3\n");
  EXPECT_EQ(longLine.Line(), "counter drop");
}

TEST(StatelessRule, CountersLoseTheirNumbers) {
  // Each row gives a listed rule line, its text with counter numbers removed, the packets of its
  // first counter, and a named counter's name with quotes removed. A counter has to start a word:
  // "xcounter" stays as written.
  struct Row {
    const char* line;
    const char* text;
    std::optional<uint64_t> packets;
    std::optional<std::string> named;
  } rows[] = {
      {"ip daddr 10.9.0.2 counter packets 1 bytes 84 drop", "ip daddr 10.9.0.2 counter drop", 1, std::nullopt},
      {"counter packets 12 bytes 1008 counter packets 3 bytes 4 reject", "counter counter reject", 12, std::nullopt},
      {"ip daddr 10.9.0.2 drop", "ip daddr 10.9.0.2 drop", std::nullopt, std::nullopt},
      // A comment that reads like a counter stays as it is.
      {"ip daddr 10.9.0.2 drop comment \"counter packets 1 bytes 2\"",
       "ip daddr 10.9.0.2 drop comment \"counter packets 1 bytes 2\"", std::nullopt, std::nullopt},
      {"ip daddr @blocked counter name \"probes\" drop", "ip daddr @blocked counter name \"probes\" drop",
       std::nullopt, "probes"},
      {"ip saddr @bl counter name probes drop", "ip saddr @bl counter name probes drop", std::nullopt, "probes"},
      {"xcounter packets 1 bytes 2 drop", "xcounter packets 1 bytes 2 drop", std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    RuleText t = StatelessRule(row.line);
    EXPECT_EQ(t.text, row.text);
    EXPECT_EQ(t.packets, row.packets);
    EXPECT_EQ(t.namedCounter, row.named);
  }
  // Packets are read from a `nft list counter` listing; text without a "packets N" part, such as
  // nft's error, gives nothing.
  EXPECT_EQ(CounterPackets("table inet filter {\n\tcounter probes {\n\t\tpackets 3 bytes 252\n\t}\n}\n"), 3u);
  EXPECT_EQ(CounterPackets("Error: No such file or directory"), std::nullopt);
}

TEST(FormatNftStop, RuleAndPolicy) {
  // A rule with a known count ends in "(packets N)"; with no count that part is left out.
  EXPECT_EQ(FormatNftStop({NFPROTO_INET, "vt", "output", 5}, "ip daddr 10.9.0.2 counter drop", 1),
            "nft table inet vt chain output: ip daddr 10.9.0.2 counter drop (packets 1)");
  EXPECT_EQ(FormatNftStop({NFPROTO_IPV4, "filter", "OUTPUT", 2}, "icmp type echo-request drop", std::nullopt),
            "nft table ip filter chain OUTPUT: icmp type echo-request drop");
  // A stop without a handle is the chain's policy, so the rule text is not used.
  EXPECT_EQ(FormatNftStop({NFPROTO_IPV4, "filter", "INPUT", std::nullopt}, "", std::nullopt),
            "nft table ip filter chain INPUT: policy drop");
}

TEST(NftWord, OnlyNamesNftReadsAsOneWord) {
  for (const char* ok : {"filter", "OUTPUT", "a-b.c/d_1", "_x"}) EXPECT_TRUE(NftWord(ok)) << ok;
  // Each rejected name is empty, starts with a digit, or holds a blank, semicolon, quote, dollar
  // sign or line end, any of which could change how nft splits the joined command text.
  for (const char* bad : {"", "1abc", "a b", "x;flush ruleset", "\"q\"", "a$b", "a\nb"}) {
    EXPECT_FALSE(NftWord(bad)) << bad;
  }
  // 257 bytes, one more than the 256 allowed.
  EXPECT_FALSE(NftWord(std::string(257, 'a')));
}

}  // namespace
}  // namespace vtlink
