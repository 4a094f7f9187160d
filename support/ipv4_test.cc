#include "support/ipv4.h"

#include <gtest/gtest.h>

namespace support {
namespace {

// ParseIPv4's rules are held by the callers' tables (vt/pub_test.cc,
// client/args_test.cc); here the two directions meet.
TEST(IPv4, FormatMostSignificantByteFirstAndBackAgain) {
  struct Row {
    uint32_t addr;
    const char* text;
  };
  const Row rows[] = {
      {0, "0.0.0.0"},
      {0xffffffff, "255.255.255.255"},
      {0xc0a80101, "192.168.1.1"},
      {0x0a000001, "10.0.0.1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(FormatIPv4(row.addr), row.text);
    EXPECT_EQ(ParseIPv4(row.text), row.addr);
  }
}

}  // namespace
}  // namespace support
