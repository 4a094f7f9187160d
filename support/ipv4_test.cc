/*
 * Tests ParseIPv4 on texts it must accept, each with its expected number, and on texts it must
 * refuse. It also checks that FormatIPv4 and ParseIPv4 invert each other on boundary and typical
 * addresses. Each row runs under SCOPED_TRACE of its name or text, so a failure names the row.
 */
#include "support/ipv4.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace support {
namespace {

TEST(ParseIPv4Test, Accepts) {
  struct Case {
    const char* name;
    std::string text;
    uint32_t want;
  };
  const Case cases[] = {
      {"private", "10.0.0.1", 0x0A000001},
      {"first part is the high byte", "192.168.1.1", 3232235777u},
      {"all ones", "255.255.255.255", 4294967295u},
      {"zero", "0.0.0.0", 0},
      {"leading zeros are decimal", "010.000.0.1", 0x0A000001},
      {"long run of leading zeros", "0000000000000000000010.0.0.1", 0x0A000001},
      {"plus sign", "+10.0.0.1", 0x0A000001},
      {"minus zero", "-0.0.0.1", 1},
      {"signs on every piece", "+1.-0.+2.-00", 0x01000200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseIPv4(c.text), std::optional<uint32_t>(c.want));
  }
}

TEST(ParseIPv4Test, Rejects) {
  struct Case {
    const char* name;
    std::string text;
  };
  // For "digits beyond any integer", the octet parser stops at 999, so no overflow happens. The
  // NUL case is built with an explicit length so the NUL and the text after it reach the parser,
  // where the NUL is refused as a non-digit.
  const Case cases[] = {
      {"above 255", "256.0.0.1"},
      {"above 255 in the last piece", "1.2.3.256"},
      {"digits beyond any integer", "1.2.3.99999999999999999999999"},
      {"negative", "-1.0.0.0"},
      {"three pieces", "1.2.3"},
      {"five pieces", "1.2.3.4.5"},
      {"empty piece", "1..2.3"},
      {"trailing dot", "1.2.3.4."},
      {"empty text", ""},
      {"sign only", "1.2.+.4"},
      {"two signs", "1.2.+-3.4"},
      {"space before", " 1.2.3.4"},
      {"space after", "1.2.3.4 "},
      {"prefix length", "1.2.3.4/24"},
      {"line feed after", "1.2.3.4\n"},
      {"hex prefix", "0x1.2.3.4"},
      {"digit separator", "1.2.3.1_0"},
      {"NUL inside", std::string("1.2\0.3.4", 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseIPv4(c.text), std::nullopt);
  }
}

// The two directions meet.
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
  // Every row is checked both ways; 0 and 0xffffffff cover the two ends of the range.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(FormatIPv4(row.addr), row.text);
    EXPECT_EQ(ParseIPv4(row.text), row.addr);
  }
}

}  // namespace
}  // namespace support
