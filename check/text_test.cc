/*
 * Tests the text helpers by their edge cases: unterminated last lines, runs of white space, what
 * ParseCatNumber accepts, NearMark's truncation and Reading's never-read state.
 */
#include "check/text.h"

#include <gtest/gtest.h>

namespace check {
namespace {

TEST(Lines, TheTwoRulesForAnUnterminatedLastLine) {
  // The empty second line "\n" is still a line; only "last", which has no line feed, depends on
  // the rule.
  const std::string text = "a b\n\nc\nlast";
  EXPECT_EQ(Lines(text, LastLine::kSkipUnterminated),
            (std::vector<std::string_view>{"a b\n", "\n", "c\n"}));
  EXPECT_EQ(Lines(text, LastLine::kKeepUnterminated),
            (std::vector<std::string_view>{"a b\n", "\n", "c\n", "last"}));
  EXPECT_TRUE(Lines("", LastLine::kKeepUnterminated).empty());
  EXPECT_TRUE(Lines("no line feed", LastLine::kSkipUnterminated).empty());
  EXPECT_EQ(Chomp("x\n"), "x");
  EXPECT_EQ(Chomp("x"), "x");
}

TEST(Fields, RunsOfWhiteSpace) {
  // The carriage return counts as white space, so a CRLF ending leaves no empty or "\r" field.
  EXPECT_EQ(Fields("  eth0:  1 \t2\r\n"), (std::vector<std::string_view>{"eth0:", "1", "2"}));
  EXPECT_TRUE(Fields(" \t\n").empty());
  EXPECT_EQ(Field("a  b c", 1), "b");
  // Fields count from 0, so index 3 is past the three fields.
  EXPECT_EQ(Field("a  b c", 3), std::nullopt);
}

TEST(ParseCatNumber, Table) {
  struct Row {
    const char* name;
    std::string output;
    std::optional<int64_t> want;  // nullopt: an error
  };
  // Only one final line feed is cut, so a leading blank or a second line feed reaches ParseInt64
  // and fails.
  const Row rows[] = {
      {"file with its line feed", "181\n", 181},
      {"zero", "0\n", 0},
      {"minus", "-5\n", -5},
      {"plus", "+7\n", 7},
      {"largest", "9223372036854775807\n", INT64_MAX},
      {"no line feed is not a digit lost", "262144", 262144},
      {"empty output", "", std::nullopt},
      {"only the line feed", "\n", std::nullopt},
      {"letters", "abc\n", std::nullopt},
      {"trailing letter", "12a\n", std::nullopt},
      {"leading blank", " 12\n", std::nullopt},
      {"two line feeds", "12\n\n", std::nullopt},
      {"sign alone", "-\n", std::nullopt},
      {"two signs", "+-5\n", std::nullopt},
      {"out of range", "9223372036854775808\n", std::nullopt},
      {"hex", "0x10\n", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = ParseCatNumber(row.output);
    ASSERT_EQ(got.has_value(), row.want.has_value()) << (got ? "" : got.error().message);
    if (got) {
      EXPECT_EQ(*got, *row.want);
    }
  }
  EXPECT_EQ(ParseCatNumber("12a\n").error().message, "parsing \"12a\": invalid syntax");
}

TEST(NearMark, TruncatesTowardZero) {
  EXPECT_EQ(NearMark(7, 0.8), 5);
  EXPECT_EQ(NearMark(128, 0.9), 115);
  EXPECT_EQ(NearMark(128, 0.8), 102);
  EXPECT_EQ(NearMark(1, 0.8), 0);
  // Toward zero, not down: -7 × 0.8 = -5.6 gives -5.
  EXPECT_EQ(NearMark(-7, 0.8), -5);
}

TEST(Reading, NoneUntilStoredThenTheLastGoodValue) {
  Reading r;
  EXPECT_EQ(r.Load(), std::nullopt);
  // A stored 0 loads as 0, told apart from never read.
  r.Store(0);
  EXPECT_EQ(r.Load(), 0);
  r.Store(12);
  EXPECT_EQ(r.Load(), 12);
}

}  // namespace
}  // namespace check
