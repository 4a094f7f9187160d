/*
 * Checks the three number readers against one table of texts, each row saying what ParseInt64,
 * ParseHex64 and ParseUint32 should return or that they refuse it. ParseInt64's refusals are
 * matched against the whole message, built as the reader builds it. The other two readers'
 * messages are checked only by the three expectations after the loop.
 */
#include "support/number.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/quote.h"

namespace support {
namespace {

// One row per text; a missing value is a refusal, whose message is checked
// where it is given.
TEST(Number, WholeTextOrAnErrorThatSaysWhy) {
  struct Row {
    const char* text;
    std::optional<int64_t> int64;
    std::optional<uint64_t> hex;
    std::optional<uint32_t> uint32;
    // Empty for a text ParseInt64 accepts; otherwise the reason that ends its message.
    const char* why;  // for ParseInt64's refusal
  };
  const Row rows[] = {
      {"0", 0, 0, 0, ""},
      {"42", 42, 0x42, 42, ""},
      {"+7", 7, std::nullopt, std::nullopt, ""},
      {"-7", -7, std::nullopt, std::nullopt, ""},
      {"-9223372036854775808", INT64_MIN, std::nullopt, std::nullopt, ""},
      {"9223372036854775808", std::nullopt, std::nullopt, std::nullopt, "value out of range"},
      {"4294967295", 4294967295, 0x4294967295u, 4294967295u, ""},
      {"4294967296", 4294967296, 0x4294967296u, std::nullopt, ""},
      {"ffffffffffffffff", std::nullopt, UINT64_MAX, std::nullopt, "invalid syntax"},
      {"10000000000000000", 10000000000000000, std::nullopt, std::nullopt, ""},
      {"", std::nullopt, std::nullopt, std::nullopt, "invalid syntax"},
      {"+", std::nullopt, std::nullopt, std::nullopt, "invalid syntax"},
      {"+-5", std::nullopt, std::nullopt, std::nullopt, "invalid syntax"},
      {" 5", std::nullopt, std::nullopt, std::nullopt, "invalid syntax"},
      {"5\n", std::nullopt, std::nullopt, std::nullopt, "invalid syntax"},
      {"0x10", std::nullopt, std::nullopt, std::nullopt, "invalid syntax"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto i = ParseInt64(row.text);
    // ASSERT rather than EXPECT: a mismatch ends the test before the optional below is
    // dereferenced while empty.
    ASSERT_EQ(i.has_value(), row.int64.has_value());
    if (i) {
      EXPECT_EQ(*i, *row.int64);
    } else {
      // The text is outside input: quoted as one safe line.
      EXPECT_EQ(i.error().message, "parsing \"" + QuoteOutside(row.text, 256) + "\": " + row.why);
    }
    // The same digits read in base 16: "42" is 0x42, and a text with a sign, such as "+7" or "-7",
    // is refused.
    auto h = ParseHex64(row.text);
    ASSERT_EQ(h.has_value(), row.hex.has_value());
    if (h) {
      EXPECT_EQ(*h, *row.hex);
    }
    auto u = ParseUint32(row.text);
    ASSERT_EQ(u.has_value(), row.uint32.has_value());
    if (u) {
      EXPECT_EQ(*u, *row.uint32);
    }
  }
  // 4294967296 fits ParseInt64 and ParseHex64 but is one past the 32-bit maximum, so ParseUint32
  // says range, not syntax.
  EXPECT_EQ(ParseUint32("4294967296").error().message, "parsing \"4294967296\": value out of range");
  // The line feed appears escaped in the message, so the message stays on one line.
  EXPECT_EQ(ParseInt64("5\n").error().message, "parsing \"5\\n\": invalid syntax");
  // Seventeen hex digits need more than 64 bits, so this is a range error, not a syntax error.
  EXPECT_EQ(ParseHex64("10000000000000000").error().message,
            "parsing \"10000000000000000\": value out of range");
}

}  // namespace
}  // namespace support
