/*
 * Tests Format on typed arguments, on the "%v" default form and on the rules layered over fmt's
 * printf. It checks that FormatUnchecked gives back the raw format when the format and its
 * arguments disagree, and that a FormatString records where it was built. Each row's name goes to
 * SCOPED_TRACE, so a failing expectation says which row failed.
 */
#include "support/format.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace support {
namespace {

TEST(Format, TypedArgumentsAndTheDaemonsOwnRules) {
  const std::string dev = "eth0:";
  // got holds what Format returned when rows was built. For UINT64_MAX the "%d" letter is turned
  // into "%u", which gives 18446744073709551615 rather than a negative number. With no arguments
  // the format is returned without being read, so "100% sure %d %s" comes back unchanged.
  struct Row {
    const char* name;
    std::string got, want;
  } rows[] = {
      {"a 64-bit counter above 2^32 with %d",
       Format("%s Send packet errors %d", dev, int64_t{4294967296 + 7}),
       "eth0: Send packet errors 4294967303"},
      {"unsigned 64-bit", Format("%d", UINT64_MAX), "18446744073709551615"},
      {"widths as printf", Format("%4d. [%s]", 7, "x"), "   7. [x]"},
      {"no arguments: unchanged, percent signs included", Format("100% sure %d %s"),
       "100% sure %d %s"},
      {"%% with arguments", Format("%d%%", 5), "5%"},
      {"%v: a number in decimal", Format("miss:%v", 42), "miss:42"},
      {"%v: text as it is", Format("route: %v", std::string("10.0.0.0")), "route: 10.0.0.0"},
      {"%v: an error's message", Format("failed: %v", Error{"exit status 1"}),
       "failed: exit status 1"},
      {"%v: a byte is a number", Format("type %v", uint8_t{11}), "type 11"},
      {"%v beside %d", Format("%d %v %s", 1, 2, "3"), "1 2 3"},
      {"%s of an Error", Format("%s", Error{"boom"}), "boom"},
      {"text with a percent sign as an argument", Format("rule %s", std::string("50% off")),
       "rule 50% off"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.got, row.want);
  }
}

// Format refuses these when compiling (format_mismatch_compile_fails); the
// formatting beneath it still never throws on them.
TEST(Format, AFormatThatDoesNotFitItsArgumentsGivesTheRawFormat) {
  // In each case the format and its arguments disagree, and FormatUnchecked's catch returns the
  // format as it was given.
  EXPECT_EQ(internal::FormatUnchecked("%d %d", 1), "%d %d");
  EXPECT_EQ(internal::FormatUnchecked("%d", std::string("text")), "%d");
  EXPECT_EQ(internal::FormatUnchecked("trailing %", 1), "trailing %");
}

TEST(Format, TheFormatKeepsThePlaceOfTheCall) {
  // Converting the literal runs the consteval constructor, whose default source_location is taken
  // at this line; that is why the next statement subtracts one from __LINE__.
  FormatString<int> format = "%d";
  int line = __LINE__ - 1;
  EXPECT_EQ(format.location().line(), static_cast<uint_least32_t>(line));
  EXPECT_STREQ(format.get(), "%d");
  EXPECT_EQ(Format(format, 3), "3");
}

}  // namespace
}  // namespace support
