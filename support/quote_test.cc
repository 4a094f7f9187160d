/*
 * Checks QuoteOutside in two ways: on a table of short inputs, one escaping or cutting rule per
 * row, and on a megabyte of mixed bytes for its size and one-line bounds.
 */
#include "support/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace support {
namespace {

TEST(QuoteOutsideTest, EscapesWhatCouldBreakALine) {
  struct Row {
    const char* name;
    std::string text;
    size_t max;
    std::string want;
  };
  // In the split row, the limit of 3 keeps only the byte 0xc3 of the two-byte U+00FC. That byte
  // cannot decode alone, so it is escaped before the cut mark.
  const Row rows[] = {
      {"plain text stays", "exit status 1", 256, "exit status 1"},
      {"line feed cannot forge a line", "a\n   1. [2020-01-01 00:00:00] forged", 256,
       "a\\n   1. [2020-01-01 00:00:00] forged"},
      {"tab, return, NUL, escape, DEL", std::string("\t\r\0\x1b\x7f", 5), 256, "\\t\\r\\x00\\x1b\\x7f"},
      {"backslash doubled, so an escape cannot be faked", "a\\x41", 256, "a\\\\x41"},
      {"valid UTF-8 kept", "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80", 256,
       "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"C1 controls spelled out, the character after them kept", "\xc2\x9b" "2J\xc2\x85\xc2\xa0", 256,
       "\\xc2\\x9b2J\\xc2\\x85\xc2\xa0"},
      {"stray continuation and invalid lead bytes", "\x80\xff\xc0\xaf", 256, "\\x80\\xff\\xc0\\xaf"},
      {"surrogate and overlong forms are not UTF-8", "\xed\xa0\x80\xe0\x80\xaf", 256,
       "\\xed\\xa0\\x80\\xe0\\x80\\xaf"},
      {"cut at the limit, marked", "abcdefgh", 4, "abcd..."},
      {"exactly the limit is not cut", "abcd", 4, "abcd"},
      {"a sequence split by the limit is escaped", "ab\xc3\xbc", 3, "ab\\xc3..."},
      {"empty", "", 256, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(QuoteOutside(row.text, row.max), row.want);
  }
}

TEST(QuoteOutsideTest, LongBinaryOutputIsBoundedAndOneLine) {
  std::string junk;
  // 131 is odd, so each run of 256 values of i yields every byte value once, line feed and the
  // control bytes included.
  for (int i = 0; i < 1 << 20; i++) junk += static_cast<char>(i * 131 % 256);
  std::string quoted = QuoteOutside(junk, 256);
  // Each kept byte grows to at most the four bytes of "\xNN", and the cut adds three: 256 * 4 + 3.
  EXPECT_LE(quoted.size(), 256u * 4 + 3);
  EXPECT_EQ(quoted.find('\n'), std::string::npos);
  EXPECT_TRUE(quoted.ends_with("..."));
}

}  // namespace
}  // namespace support
