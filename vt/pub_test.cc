/*
 * Tests ConvertIPToInt's value and exact error text, SimpleHash's values on known lines, including
 * a line long enough to wrap, and the rule that each byte that does not begin valid UTF-8 counts
 * as one U+FFFD.
 */
#include "vt/pub.h"

#include <gtest/gtest.h>

#include <string>

namespace vt {
namespace {

// The grammar is support::ParseIPv4's (support/ipv4_test.cc); here the
// value and the error text.
TEST(ConvertIPToIntTest, ValueOrTheCheckersMessage) {
  const auto good = ConvertIPToInt("10.0.0.1");
  ASSERT_TRUE(good.has_value()) << good.error().message;
  EXPECT_EQ(*good, 0x0A000001u);
  // One piece above 255 and a trailing newline: the newline shows that nothing is trimmed before
  // parsing.
  for (std::string bad : {"256.0.0.1", "1.2.3.4\n", ""}) {
    SCOPED_TRACE(bad);
    const auto got = ConvertIPToInt(bad);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().message, bad + " is not IP.");
  }
}

TEST(SimpleHashTest, Values) {
  struct Case {
    const char* name;
    std::string text;
    int64_t want;
  };
  // Worked values: "a" is 5381 * 33 + 97 = 177670, and "\xFF" is 5381 * 33 + 65533 = 243106. Ten
  // letters still stay below 2^63. The eleventh step passes 2^64, and the wrapped result read as
  // signed is negative.
  const Case cases[] = {
      {"empty", "", 5381},
      {"one letter", "a", 177670},
      {"three letters", "abc", 193485963},
      {"two-byte character counts once", "\xC3\xA9", 5381 * 33 + 233},
      {"three-byte character", "\xE2\x82\xAC", 5381 * 33 + 0x20AC},
      {"four-byte character", "\xF0\x9F\x98\x80", 5381 * 33 + 0x1F600},
      {"highest code point", "\xF4\x8F\xBF\xBF", 5381 * 33 + 0x10FFFF},
      {"encoded replacement character", "\xEF\xBF\xBD", 5381 * 33 + 65533},
      {"invalid byte", "\xFF", 243106},
      {"ten letters", "aaaaaaaaaa", 8246069118507082927},
      {"eleven letters wrap around", "aaaaaaaaaaa", -4580880194909537552},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SimpleHash(c.text), c.want);
  }
}

// Each invalid byte stands for one U+FFFD and is consumed alone, so the bytes
// after it are read afresh (an ASCII byte inside a broken sequence still
// counts as itself).
TEST(SimpleHashTest, InvalidSequencesGiveOneReplacementPerByte) {
  // Recomputes the fold over explicit code points, so each case below names the runes it expects
  // instead of a bare number.
  const auto hashOf = [](std::u32string_view runes) {
    uint64_t h = 5381;
    for (char32_t r : runes) h = h * 33 + r;
    return static_cast<int64_t>(h);
  };
  constexpr char32_t R = 0xFFFD;
  struct Case {
    const char* name;
    std::string text;
    std::u32string want;
  };
  // Each byte that fails is consumed alone, so overlong, surrogate and out-of-range forms give one
  // R per byte, continuation bytes included. "\xE2\x82" "a" gives R, R, then 'a'.
  const Case cases[] = {
      {"stray continuation byte", "\x80" "a", {R, 'a'}},
      {"truncated two-byte", "\xC3", {R}},
      {"truncated three-byte before ASCII", "\xE2\x82" "a", {R, R, 'a'}},
      {"two-byte cut by ASCII", "\xC3" "a", {R, 'a'}},
      {"overlong two-byte", "\xC0\xAF", {R, R}},
      {"overlong three-byte", "\xE0\x80\xAF", {R, R, R}},
      {"overlong four-byte", "\xF0\x80\x80\xAF", {R, R, R, R}},
      {"encoded surrogate", "\xED\xA0\x80", {R, R, R}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", {R, R, R, R}},
      {"F5 lead byte", "\xF5\x80\x80\x80", {R, R, R, R}},
      {"valid after invalid", "\xFF\xC3\xA9", {R, 0xE9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SimpleHash(c.text), hashOf(c.want));
  }
}

}  // namespace
}  // namespace vt
