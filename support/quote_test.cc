#include "support/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace support {
namespace {

using namespace std::string_literals;

TEST(QuoteOutside, Table) {
  struct Row {
    const char* name;
    std::string text;
    size_t max;
    std::string want;
  } rows[] = {
      {"plain date", "2026-12-16", 64, R"("2026-12-16")"},
      {"empty", "", 64, R"("")"},
      {"line feed cannot forge a log line", "x\nvtlink.cc 12:\nboom", 64,
       R"("x\nvtlink.cc 12:\nboom")"},
      {"quote and backslash", R"(a"b\c)", 64, R"("a\"b\\c")"},
      {"tab, carriage return, NUL, escape, DEL", "\t\r\0\x1b\x7f"s, 64,
       R"("\t\r\x00\x1b\x7f")"},
      {"UTF-8 passes", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", 64,
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"C1 control as \\u", "a\xc2\x85z", 64, R"("a\u0085z")"},
      {"stray continuation byte", "a\x80z", 64, R"("a\x80z")"},
      {"lead byte without its tail", "a\xe2\x82", 64, R"("a\xe2\x82")"},
      {"overlong slash", "\xc0\xaf", 64, R"("\xc0\xaf")"},
      {"surrogate", "\xed\xa0\x80", 64, R"("\xed\xa0\x80")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 64, R"("\xf4\x90\x80\x80")"},
      {"0xff", "\xff\xfe", 64, R"("\xff\xfe")"},
      {"exactly the limit", "abcd", 4, R"("abcd")"},
      {"cut at the limit", "abcdef", 4, R"("abcd"... (6 bytes))"},
      {"cut never splits a character", "ab\xe2\x82\xac", 4, R"("ab"... (5 bytes))"},
      {"cut counts input bytes, not escapes", "\n\n\n\n\n", 2, R"("\n\n"... (5 bytes))"},
      {"limit 0", "abc", 0, R"(""... (3 bytes))"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(QuoteOutside(r.text, r.max), r.want);
  }
}

// Whatever the bytes, the result is one line of printable ASCII and UTF-8,
// bounded by the limit and not the input.
TEST(QuoteOutside, EveryByteStaysOnOneBoundedLine) {
  std::string all;
  for (int i = 0; i < 256; i++) all += static_cast<char>(i);
  std::string huge = all;
  while (huge.size() < 4'000'000) huge += huge;
  std::string q = QuoteOutside(huge, 256);
  EXPECT_EQ(q.find('\n'), std::string::npos);
  EXPECT_EQ(q.find('\0'), std::string::npos);
  EXPECT_LT(q.size(), 4 * 256 + 40u);
  EXPECT_TRUE(q.ends_with("... (" + std::to_string(huge.size()) + " bytes)")) << q;
  for (unsigned char c : q) EXPECT_TRUE(c >= 0x20 && c != 0x7f) << int(c);
}

}  // namespace
}  // namespace support
