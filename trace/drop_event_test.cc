#include "trace/drop_event.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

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

std::vector<uint8_t> Record(uint64_t location, uint32_t reason, uint8_t reply, std::string_view function) {
  vt_drop_record r{location, reason, reply, {0, 0, 0}, {}};
  std::memcpy(r.function, function.data(), std::min(function.size(), sizeof r.function));
  std::vector<uint8_t> bytes(sizeof r);
  std::memcpy(bytes.data(), &r, sizeof r);
  return bytes;
}

TEST(DecodeDropRecord, ReadsTheRecord) {
  ReasonNames names(kEnum);
  auto d = DecodeDropRecord(Record(0xffffffff8207b3cf, 12, 0, "nft_do_chain"), names);
  ASSERT_TRUE(d) << d.error();
  EXPECT_FALSE(d->reply);
  EXPECT_EQ(d->reason, "NETFILTER_DROP");
  EXPECT_EQ(d->function, "nft_do_chain");
  d = DecodeDropRecord(Record(1, 16, 1, "ip_rcv_finish_core"), names);
  ASSERT_TRUE(d) << d.error();
  EXPECT_TRUE(d->reply);
  EXPECT_EQ(d->reason, "IP_RPFILTER");
}

// The names "%ps" prints, and where the address stands in for one.
TEST(DecodeDropRecord, NamesTheFunctionOrGivesTheAddress) {
  const std::string hex = "0xffffffffc0a0169f";
  const std::string longest(VT_DROP_FUNCTION_SIZE - 2, 'f');
  const std::string filling(VT_DROP_FUNCTION_SIZE - 1, 'f');
  // A long name whose module no longer fits: the name is whole.
  const std::string cutModule = (std::string(110, 'f') + " [nf_tables_and_more]").substr(0, VT_DROP_FUNCTION_SIZE - 1);
  struct Row {
    std::string function;
    std::string want;
  } rows[] = {
      {"neigh_invalidate", "neigh_invalidate"},
      {"nft_do_chain [nf_tables]", "nft_do_chain"},  // a module's
      {"ip_finish_output2.cold", "ip_finish_output2.cold"},
      {hex, hex},  // the kernel has no name for it
      {"", hex},   // bpf_snprintf failed
      {std::string("nft_do") + '\xff' + "chain", hex},
      {longest, longest},
      {filling, hex},  // may have been cut
      {cutModule, std::string(110, 'f')},
      {std::string(VT_DROP_FUNCTION_SIZE, 'f'), hex},  // no terminator
  };
  ReasonNames names(kEnum);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.function);
    auto d = DecodeDropRecord(Record(0xffffffffc0a0169f, 12, 0, row.function), names);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->function, row.want);
  }
}

TEST(DecodeDropRecord, RefusesMalformedRecords) {
  ReasonNames names(kEnum);
  auto bytes = Record(1, 12, 0, "nft_do_chain");
  EXPECT_EQ(DecodeDropRecord(std::span(bytes).first(15), names).error().message,
            "drop record of 15 bytes, not 144");
  bytes.push_back(0);
  EXPECT_FALSE(DecodeDropRecord(bytes, names));
  EXPECT_EQ(DecodeDropRecord(Record(1, 12, 2, "nft_do_chain"), names).error().message,
            "drop record with direction 2");
}

}  // namespace
}  // namespace trace
