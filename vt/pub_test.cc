#include "vt/pub.h"

#include <gtest/gtest.h>

#include <string>

namespace vt {
namespace {

TEST(ConvertIPToIntTest, Accepts) {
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
    const auto got = ConvertIPToInt(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ConvertIPToIntTest, Rejects) {
  struct Case {
    const char* name;
    std::string text;
  };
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
    const auto got = ConvertIPToInt(c.text);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().message, c.text + " is not IP.");
  }
}

TEST(SimpleHashTest, Values) {
  struct Case {
    const char* name;
    std::string text;
    int64_t want;
  };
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
