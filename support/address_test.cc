/*
 * Checks ParseAddress against a table of accepted texts, each with the form String gives back, and
 * of refused texts, each with the AddressError reported; it relies on a loopback interface named
 * lo.
 */
#include "support/address.h"

#include <gtest/gtest.h>

namespace support {
namespace {

TEST(ParseAddressTest, ReadsEitherFamily) {
  struct Case {
    std::string_view text;
    std::string_view shown;  // "" : refused
    // Refused cases that name no reason expect kUnparsable.
    AddressError why = AddressError::kUnparsable;
  };
  // The kTooLong text is 65 bytes, one over kMaxAddressText, so the length check refuses it before
  // any parsing.
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"2001:db8::7", "2001:db8::7"},
      {"2001:DB8:0::7", "2001:db8::7"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"fe80::1%lo", "fe80::1%lo"},
      {"::1", "::1"},
      {"fe80::1", "", AddressError::kNeedsScope},
      {"fe80::1%no-such-if", "", AddressError::kUnknownScope},
      {"fe80::1%", "", AddressError::kUnknownScope},
      {"2001:db8::7%lo", "", AddressError::kScopeNotAllowed},
      {"10.0.0.1%lo", "", AddressError::kScopeNotAllowed},
      {"10.0.0.256", ""},
      {" 10.0.0.1", ""},
      {"2001:db8::7\n", ""},
      {"", ""},
      {"example.com", ""},
      {std::string_view("10.0.0.1\0", 9), ""},
      {"1:2:3:4:5:6:7:8:1:2:3:4:5:6:7:8:1:2:3:4:5:6:7:8:1:2:3:4:5:6:7:8:9", "", AddressError::kTooLong},
  };
  for (const Case& c : cases) {
    AddressError why{};
    auto a = ParseAddress(c.text, &why);
    if (c.shown.empty()) {
      EXPECT_FALSE(a) << c.text;
      EXPECT_EQ(why, c.why) << c.text;
    } else {
      ASSERT_TRUE(a) << c.text;
      EXPECT_EQ(a->String(), c.shown);
    }
  }
  EXPECT_EQ(ParseAddress("10.0.0.1")->v4, 0x0A000001u);
  EXPECT_FALSE(ParseAddress("10.0.0.1")->IsV6());
  EXPECT_GT(ParseAddress("fe80::1%lo")->scope, 0u);
}

}  // namespace
}  // namespace support
