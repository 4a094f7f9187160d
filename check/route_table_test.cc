/*
 * Tests PrefixOf and RouteTable without parsing: routes are added from dotted text and read back
 * through Message, Iface and Lookup.
 */
#include "check/route_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/format.h"
#include "vt/pub.h"

namespace check {
namespace {

// Takes ConvertIPToInt's result as given, so only text that converts may be passed.
uint32_t Ip(const char* text) { return *vt::ConvertIPToInt(text); }

TEST(PrefixOf, PrefixesAndOddMasks) {
  struct Row {
    uint32_t mask;
    uint32_t want;
  };
  // 0x7fffffff and 0x1 have their ones at the low end, not leading, so both are odd masks.
  const Row rows[] = {
      {0, 0},
      {0x80000000u, 1},
      {0xffffff00u, 24},
      {0xfffffffeu, 31},
      {0xffffffffu, 32},
      {0xff00ff00u, RouteRecord::kOddMask},
      {0x00000001u, RouteRecord::kOddMask},
      {0x7fffffffu, RouteRecord::kOddMask},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mask);
    EXPECT_EQ(PrefixOf(row.mask), row.want);
  }
}

// What goes in comes out: the masks that are no prefix and the interfaces
// past 65,535 are kept beside the records, and missArp only by its setter.
TEST(RouteTable, RoutesComeBackAsAdded) {
  RouteTable table;
  struct Row {
    const char* dst;
    const char* gw;
    const char* mask;
    uint32_t flag;
    int64_t hash;
    std::string ifi;
  };
  const Row rows[] = {
      {"0.0.0.0", "10.1.0.2", "0.0.0.0", 0x5, -1, "veth0"},
      {"10.1.0.0", "0.0.0.0", "255.255.255.0", 0x1, 1, "veth0"},
      {"30.0.0.7", "0.0.0.0", "255.0.255.0", 0x1, INT64_MIN, "odd"},
      {"198.51.100.0", "0.0.0.0", "255.255.255.0", 0x100, INT64_MAX, "-"},
      {"10.1.0.77", "0.0.0.0", "255.255.255.255", 0x1ff, 0x123456789, "a-much-longer-name"},
  };
  for (const Row& row : rows) table.Add({Ip(row.dst), Ip(row.gw), Ip(row.mask), row.flag, row.ifi}, row.hash);
  ASSERT_EQ(table.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); i++) {
    SCOPED_TRACE(i);
    const RouteMessage m = table.Message(i);
    EXPECT_EQ(m.dst, Ip(rows[i].dst));
    EXPECT_EQ(m.gw, Ip(rows[i].gw));
    EXPECT_EQ(m.mask, Ip(rows[i].mask));
    EXPECT_EQ(m.flag, rows[i].flag);
    EXPECT_EQ(m.hash, rows[i].hash);
    EXPECT_EQ(m.ifi, rows[i].ifi);
    EXPECT_FALSE(m.missArp);
  }
  // setMissArp changes bit 9 alone: the flag stays 0x100.
  table[3].setMissArp(true);
  EXPECT_TRUE(table.Message(3).missArp);
  EXPECT_EQ(table.Message(3).flag, 0x100u) << "missArp is not a flag";
  table[3].setMissArp(false);
  EXPECT_FALSE(table.Message(3).missArp);

  RouteTable many;
  std::vector<std::string> names;
  // 70,000 names push indexes past 65,535.
  for (int j = 0; j < 70000; j++) names.push_back(support::Format("if%d", j));
  for (const std::string& name : names) many.Add({1, 0, 0xffffff00u, 1, name}, 0);
  // A name seen before but not the last one is found through the name index.
  many.Add({2, 0, 0xffffff00u, 1, "if3"}, 0);  // a name seen before
  EXPECT_EQ(many.Iface(1), "if1");
  // 65534 is the last index packed into the record; 65535 equals kFarIface and is kept beside it.
  EXPECT_EQ(many.Iface(65534), "if65534");
  EXPECT_EQ(many.Iface(65535), "if65535");
  EXPECT_EQ(many.Iface(69999), "if69999");
  EXPECT_EQ(many.Iface(70000), "if3");
}

TEST(RouteTable, LookupLongestMaskThenFirstLine) {
  RouteTable table;
  const char* routes[][3] = {
      {"10.0.0.0", "255.0.0.0", "eth0"},         // 0
      {"10.1.0.0", "255.255.0.0", "eth1"},       // 1
      {"0.0.0.0", "0.0.0.0", "def1"},            // 2
      {"0.0.0.0", "0.0.0.0", "def2"},            // 3
      {"10.1.0.0", "255.255.0.0", "eth3"},       // 4: same as 1, later line
      {"30.0.0.7", "255.0.255.0", "odd"},        // 5
      {"10.1.2.3", "255.255.255.255", "host"},   // 6
      {"10.1.2.99", "255.255.255.255", "host2"}, // 7
  };
  for (auto& r : routes) table.Add({Ip(r[0]), 0, Ip(r[1]), 1, r[2]}, 0);
  struct Row {
    const char* dip;
    size_t want;
  };
  const Row rows[] = {
      {"10.1.2.3", 6},   {"10.1.2.99", 7},  {"10.1.2.4", 1}, {"10.2.0.1", 0},
      {"8.8.8.8", 2},    {"30.9.0.1", 5},   {"30.9.1.1", 2}, {"255.255.255.255", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.dip);
    EXPECT_EQ(table.Lookup(Ip(row.dip)), row.want);
  }

  RouteTable noDefault;
  noDefault.Add({Ip("10.0.0.0"), 0, Ip("255.0.0.0"), 1, "eth0"}, 0);
  EXPECT_EQ(noDefault.Lookup(Ip("11.0.0.1")), noDefault.size()) << "no route";
  RouteTable empty;
  // An empty table gives 0, which is its size.
  EXPECT_EQ(empty.Lookup(Ip("10.0.0.1")), 0u);
}

}  // namespace
}  // namespace check
