#include "trace/drop_event.h"

#include <gtest/gtest.h>

#include <cstring>

namespace trace {
namespace {

// Part of enum skb_drop_reason as kernel 6.18's BTF lists it (bpftool btf
// dump file /sys/kernel/btf/vmlinux format raw), the values between left
// out, and an alias added to show that the first name of a value stays.
const std::pair<std::string, uint32_t> kEnum[] = {
    {"SKB_NOT_DROPPED_YET", 0},
    {"SKB_CONSUMED", 1},
    {"SKB_DROP_REASON_NOT_SPECIFIED", 2},
    {"SKB_DROP_REASON_NO_SOCKET", 3},
    {"SKB_DROP_REASON_NETFILTER_DROP", 12},
    {"SKB_DROP_REASON_IP_RPFILTER", 16},
    {"SKB_DROP_REASON_ALIAS_OF_RPFILTER", 16},
    {"SKB_DROP_REASON_NEIGH_FAILED", 58},
    {"SKB_DROP_REASON_SUBSYS_MASK", 4294901760},
};

TEST(ReasonNames, NamesFromTheKernelEnum) {
  ReasonNames names(kEnum);
  struct Row {
    uint32_t value;
    const char* name;
  } rows[] = {
      {0, "SKB_NOT_DROPPED_YET"},  // no prefix to take off
      {3, "NO_SOCKET"},
      {12, "NETFILTER_DROP"},
      {16, "IP_RPFILTER"},  // not its alias
      {58, "NEIGH_FAILED"},
      {13, "13"},           // a value left out
      {59, "59"},           // past the end
      {0x10001, "65537"},   // a subsystem's reason
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(names.Name(row.value), row.name);
  }
  EXPECT_EQ(names.End(), 59u);
  EXPECT_EQ(names.Value("NO_SOCKET"), 3u);
  EXPECT_EQ(names.Value("QDISC_DROP"), std::nullopt);
  EXPECT_EQ(ReasonNames().Name(3), "3");
}

// /proc/kallsyms in its shapes: _stext, neigh_invalidate and ping_rcv at
// their addresses on kernel 6.18, the rest made up for the cases: a
// function right after another, a data symbol, an alias at the same
// address, functions of a module (name, tab, [module]), broken lines.
constexpr const char* kKallsyms = R"(ffffffff81000000 T _stext
ffffffff81f776a0 t neigh_invalidate
ffffffff81f77740 t neigh_next
ffffffff81f77800 d some_data
ffffffff821988b0 T ping_rcv
ffffffff821988b0 T ping_rcv_alias
ffffffffc0a01230 t nft_do_chain	[nf_tables]
ffffffffc0a02000 t nft_other	[nf_tables]
bad line
ffffffffc0a02000
)";

std::vector<std::string> Resolve(const std::string& text, std::vector<uint64_t> addresses) {
  SymbolResolver r(addresses);
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    r.Line(std::string_view(text).substr(start, nl - start));
  }
  std::vector<std::string> names;
  for (size_t i = 0; i < addresses.size(); i++) names.push_back(r.Name(i));
  return names;
}

TEST(SymbolResolver, NamesTheFunctionAnAddressLiesIn) {
  EXPECT_EQ(Resolve(kKallsyms, {0xffffffff81f776a0 + 0x90, 0xffffffff821988b0 + 0xb3,
                                0xffffffffc0a01230 + 0x46f, 0xffffffff81f77800 + 4,
                                0xffffffff80000000, 0xffffffffc0a02000 + (1 << 20)}),
            (std::vector<std::string>{"neigh_invalidate", "ping_rcv", "nft_do_chain",
                                      "neigh_next",  // data symbols do not count
                                      "0xffffffff80000000",  // below every symbol
                                      "0xffffffffc0b02000"}));  // too far past the last
}

// Without CAP_SYSLOG (or with kptr_restrict=2) every address reads 0.
TEST(SymbolResolver, HiddenAddressesGiveHex) {
  EXPECT_EQ(Resolve("0000000000000000 T _stext\n0000000000000000 t ping_rcv\n", {0xffffffff821988b0}),
            (std::vector<std::string>{"0xffffffff821988b0"}));
}

std::vector<uint8_t> Record(uint64_t location, uint32_t reason, uint8_t reply) {
  vt_drop_record r{location, reason, reply, {0, 0, 0}};
  std::vector<uint8_t> bytes(sizeof r);
  std::memcpy(bytes.data(), &r, sizeof r);
  return bytes;
}

TEST(DecodeDropRecord, ReadsTheRecord) {
  ReasonNames names(kEnum);
  auto d = DecodeDropRecord(Record(0xffffffffc0a0169f, 12, 0), names);
  ASSERT_TRUE(d) << d.error();
  EXPECT_FALSE(d->drop.reply);
  EXPECT_EQ(d->drop.reason, "NETFILTER_DROP");
  EXPECT_EQ(d->drop.function, "");
  EXPECT_EQ(d->location, 0xffffffffc0a0169fu);
  d = DecodeDropRecord(Record(1, 16, 1), names);
  ASSERT_TRUE(d) << d.error();
  EXPECT_TRUE(d->drop.reply);
  EXPECT_EQ(d->drop.reason, "IP_RPFILTER");
}

TEST(DecodeDropRecord, RefusesMalformedRecords) {
  ReasonNames names(kEnum);
  auto bytes = Record(1, 12, 0);
  EXPECT_EQ(DecodeDropRecord(std::span(bytes).first(15), names).error().message,
            "drop record of 15 bytes, not 16");
  bytes.push_back(0);
  EXPECT_FALSE(DecodeDropRecord(bytes, names));
  EXPECT_EQ(DecodeDropRecord(Record(1, 12, 2), names).error().message, "drop record with direction 2");
}

}  // namespace
}  // namespace trace
