/*
 * Tests the argument parser through its results alone, with no daemon. ParseArgs is run on whole
 * word lists, both accepted ones and ones it must refuse, and each refusal is compared to its
 * exact message text. Tables also drive ParseLevelMask, ParseLevel, ParseAddress and CheckDate
 * directly. SCOPED_TRACE labels each table row so that a failure names the row.
 */
#include "client/args.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace client {
namespace {

// Takes the vector by value so a brace list can build it. Its views point at literals or at named
// strings in the test, which outlive the call.
support::Result<Options> Parse(std::vector<std::string_view> words) { return ParseArgs(words); }

// Also pins the defaults a bare command gets: mask 7, the default socket, no JSON, and explain on.
TEST(ParseArgsTest, Commands) {
  auto check = Parse({"check"});
  ASSERT_TRUE(check) << check.error();
  EXPECT_EQ(check->command, Command::Check);
  EXPECT_EQ(check->mask, 7);
  EXPECT_EQ(check->socket, "/var/run/vantorel.go.sock");
  EXPECT_FALSE(check->json);

  auto detect = Parse({"detect", "192.168.1.1"});
  ASSERT_TRUE(detect) << detect.error();
  EXPECT_EQ(detect->command, Command::Detect);
  // 192·2^24 + 168·2^16 + 1·2^8 + 1 = 3232235777.
  EXPECT_EQ(detect->dip, 3232235777u);
  EXPECT_EQ(detect->address, "192.168.1.1");
  EXPECT_TRUE(detect->explain);
  auto plain = Parse({"--no-explain", "detect", "192.168.1.1"});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_FALSE(plain->explain);

  auto history = Parse({"history", "--level", "warning"});
  ASSERT_TRUE(history) << history.error();
  EXPECT_EQ(history->command, Command::History);
  EXPECT_EQ(history->level, 2);
  EXPECT_EQ(history->date, "");  // today, filled in by the caller

  auto paths = Parse({"paths", "--level", "error"});
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(paths->command, Command::Paths);
  EXPECT_EQ(paths->mask, 1);
  // Paths is not detect, so it gets the 30-second default.
  EXPECT_EQ(paths->timeoutSeconds, kTimeoutSeconds);
  auto allPaths = Parse({"--json", "paths"});
  ASSERT_TRUE(allPaths) << allPaths.error();
  EXPECT_EQ(allPaths->mask, 7);
  EXPECT_TRUE(allPaths->json);

  auto rp = Parse({"rpfilter"});
  ASSERT_TRUE(rp) << rp.error();
  EXPECT_EQ(rp->command, Command::RpFilter);

  // The longest path a socket address holds.
  const std::string longest = "/" + std::string(106, 's');
  auto socket = Parse({"--socket", longest, "check"});
  ASSERT_TRUE(socket) << socket.error();
  EXPECT_EQ(socket->socket, longest);
}

// Each row gives the deadline a command line should end with: 30 by default, 60 for detect, or
// whatever --timeout gives.
TEST(ParseArgsTest, TimeoutPerCommandAndGiven) {
  struct Row {
    std::vector<std::string_view> words;
    int seconds;
  } rows[] = {
      {{"check"}, 30},
      {{"history", "--level", "info"}, 30},
      {{"rpfilter"}, 30},
      {{"detect", "10.0.0.1"}, 60},
      {{"--timeout", "5", "detect", "10.0.0.1"}, 5},
      {{"check", "--timeout=0"}, 0},
      {{"check", "--timeout", "999999"}, 999999},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.words));
    auto r = Parse(row.words);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->timeoutSeconds, row.seconds);
  }
}

TEST(ParseArgsTest, OptionsBeforeOrAfterTheCommandInBothSpellings) {
  auto a = Parse({"--json", "--socket", "/tmp/s", "history", "--level=info", "--date", "2021-03-04"});
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(a->json);
  EXPECT_EQ(a->socket, "/tmp/s");
  EXPECT_EQ(a->level, 4);
  EXPECT_EQ(a->date, "2021-03-04");

  auto b = Parse({"check", "--level", "error,info", "--socket=/tmp/t", "--json"});
  ASSERT_TRUE(b) << b.error();
  // error 1 | info 4 = 5.
  EXPECT_EQ(b->mask, 5);
  EXPECT_EQ(b->socket, "/tmp/t");
  EXPECT_TRUE(b->json);

  // After "--" even a word with dashes is an argument.
  auto c = Parse({"detect", "--", "-0.0.0.1"});
  ASSERT_TRUE(c) << c.error();
  // "-0" is read as 0, so the address is 1. The word would be positional even without "--" because
  // of its leading "-0". What this row checks is that "--" itself is dropped: counted as a word,
  // it would make detect fail with an unexpected argument.
  EXPECT_EQ(c->dip, 1u);
}

// Help is found by the first pass, before "--bogus" could be reported and before "x" counts as an
// extra word.
TEST(ParseArgsTest, HelpWinsOverEverythingElse) {
  for (std::vector<std::string_view> words : std::vector<std::vector<std::string_view>>{
           {"--help"}, {"-h"}, {"help"}, {"check", "--bogus", "-h"}, {"detect", "--help"}, {"help", "x"}}) {
    auto r = Parse(words);
    ASSERT_TRUE(r) << words[0] << ": " << r.error();
    EXPECT_EQ(r->command, Command::Help);
  }
}

TEST(ParseArgsTest, Mistakes) {
  // One byte over kMaxSocketPath.
  const std::string kLongSocket = "/" + std::string(107, 's');
  // An escape byte, a byte that is not UTF-8 and 5000 letters. The expected message shows the
  // first two as \x escapes and the word cut, ending in "...".
  const std::string kHostile = "\x1b]0;\xff" + std::string(5000, 'x');
  struct Row {
    const char* name;
    std::vector<std::string_view> words;
    std::string message;
  };
  const Row rows[] = {
      {"nothing", {}, "no command given"},
      {"only options", {"--json"}, "no command given"},
      {"unknown command", {"status"}, "unknown command \"status\""},
      {"unknown option", {"check", "--verbose"}, "unknown option \"--verbose\""},
      {"value missing at the end", {"check", "--level"}, "option --level needs a value"},
      {"empty socket", {"--socket=", "check"}, "--socket needs a path"},
      {"socket path too long for an address", {"--socket", kLongSocket, "check"},
       "--socket path is 108 bytes long; at most 107 fit in a Unix socket address"},
      {"a long hostile word is cut and spelled out", {kHostile},
       "unknown command \"\\x1b]0;\\xff" + std::string(59, 'x') + "...\""},
      {"detect without address", {"detect"}, "detect needs an IPv4 address"},
      {"detect with two addresses", {"detect", "1.2.3.4", "5.6.7.8"}, "unexpected argument \"5.6.7.8\""},
      {"check with a word", {"check", "all"}, "unexpected argument \"all\""},
      {"bad address", {"detect", "10.0.0.256"},
       "\"10.0.0.256\" is not an IPv4 address (four dotted numbers 0-255, such as 10.0.0.1)"},
      {"three parts", {"detect", "10.0.0"},
       "\"10.0.0\" is not an IPv4 address (four dotted numbers 0-255, such as 10.0.0.1)"},
      {"IPv6", {"detect", "::1"}, "\"::1\" is not an IPv4 address (four dotted numbers 0-255, such as 10.0.0.1)"},
      {"empty address", {"detect", ""}, "\"\" is not an IPv4 address (four dotted numbers 0-255, such as 10.0.0.1)"},
      {"negative address part", {"detect", "-1.0.0.0"},
       "\"-1.0.0.0\" is not an IPv4 address (four dotted numbers 0-255, such as 10.0.0.1)"},
      {"bad check level", {"check", "--level", "error,debug"},
       "unknown level \"debug\": use a comma list of error, warning, info"},
      {"history without level", {"history"}, "history needs --level error, warning or info"},
      {"history with a mask", {"history", "--level", "error,info"},
       "unknown level \"error,info\": use error, warning or info"},
      {"history bad date", {"history", "--level", "error", "--date", "2021/03/04"},
       "date \"2021/03/04\" is not of the form YYYY-MM-DD"},
      {"level on detect", {"detect", "1.2.3.4", "--level", "error"}, "--level applies only to check, paths and history"},
      {"no-explain on check", {"check", "--no-explain"}, "--no-explain applies only to detect"},
      {"paths takes no address", {"paths", "10.0.0.1"}, "unexpected argument \"10.0.0.1\""},
      {"bad paths level", {"paths", "--level", "8"}, "level mask \"8\" is not a number from 1 to 7"},
      {"date on paths", {"paths", "--date", "2021-03-04"}, "--date applies only to history"},
      {"date on check", {"check", "--date", "2021-03-04"}, "--date applies only to history"},
      {"negative timeout", {"check", "--timeout", "-1"},
       "--timeout \"-1\" is not a number of seconds (0 to 999999)"},
      {"timeout in minutes", {"check", "--timeout", "1m"},
       "--timeout \"1m\" is not a number of seconds (0 to 999999)"},
      {"timeout too long", {"check", "--timeout", "1000000"},
       "--timeout \"1000000\" is not a number of seconds (0 to 999999)"},
      {"timeout without value", {"check", "--timeout"}, "option --timeout needs a value"},
  };
  // ASSERT_FALSE ends the whole test at the first row that parses.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = Parse(row.words);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, row.message);
  }
}

TEST(ParseLevelMaskTest, WordsAndNumbersToBits) {
  struct Row {
    const char* text;
    // No accepted mask is 0, so 0 can mark a row that must be refused.
    int32_t mask;  // 0: refused
  };
  const Row rows[] = {
      {"error", 1}, {"warning", 2}, {"info", 4}, {"error,warning,info", 7}, {"info,error", 5},
      {"warning,warning", 2}, {"all", 7}, {"1", 1}, {"6", 6}, {"7", 7},
      {"0", 0}, {"8", 0}, {"07", 0}, {"-1", 0}, {"", 0}, {"error,", 0}, {",info", 0},
      {"Error", 0}, {"error warning", 0}, {"warn", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto r = ParseLevelMask(row.text);
    if (row.mask == 0) {
      // The stream operand is evaluated only when the expectation fails, that is when r holds a
      // value, so *r has something to read.
      EXPECT_FALSE(r) << *r;
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, row.mask);
    }
  }
}

TEST(ParseLevelTest, OneLevelOnly) {
  // value_or(0) turns a refusal into 0, which no level equals.
  EXPECT_EQ(ParseLevel("error").value_or(0), 1);
  EXPECT_EQ(ParseLevel("warning").value_or(0), 2);
  EXPECT_EQ(ParseLevel("info").value_or(0), 4);
  EXPECT_EQ(ParseLevel("4").value_or(0), 4);
  // "3" and "7" are valid masks but not single levels.
  for (std::string_view bad : {"3", "7", "0", "", "all", "error,info"}) {
    EXPECT_FALSE(ParseLevel(bad)) << bad;
  }
}

TEST(ParseAddressTest, DottedToNumberMostSignificantFirst) {
  struct Row {
    const char* text;
    bool ok;
    uint32_t dip;
  };
  const Row rows[] = {
      {"10.0.0.1", true, 0x0A000001},
      {"192.168.1.1", true, 3232235777u},
      {"255.255.255.255", true, 4294967295u},
      {"0.0.0.0", true, 0},
      {"1.2.3.4", true, 0x01020304},
      {"010.000.0.1", true, 0x0A000001},  // decimal, not octal
      {"+10.0.0.1", true, 0x0A000001},
      {"-0.0.0.1", true, 1},
      {"256.0.0.1", false, 0},
      {"1.2.3.256", false, 0},
      {"-1.0.0.0", false, 0},
      {"1.2.3", false, 0},
      {"1.2.3.4.5", false, 0},
      {"1..2.3", false, 0},
      {"1.2.3.4.", false, 0},
      {".1.2.3", false, 0},
      {" 1.2.3.4", false, 0},
      {"1.2.3.4 ", false, 0},
      {"1.2.3.4/24", false, 0},
      {"1.2.3.4\n", false, 0},
      {"0x1.2.3.4", false, 0},
      {"1.2.3.+", false, 0},
      {"99999999999999999999.0.0.1", false, 0},
      {"localhost", false, 0},
      {"", false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto r = ParseAddress(row.text);
    // Checks has_value first, so *r is read only for rows meant to parse.
    ASSERT_EQ(r.has_value(), row.ok);
    if (row.ok) {
      EXPECT_EQ(*r, row.dip);
    }
  }
}

TEST(CheckDateTest, FileNameDatesOnly) {
  for (std::string_view good : {"2021-03-04", "1999-12-31", "2024-02-29"}) {
    EXPECT_TRUE(CheckDate(good)) << good;
  }
  // Includes dates that match the pattern but do not exist (2021-02-29, 2021-04-31) next to the
  // leap day 2024-02-29 above. A relative path is refused like any other text that is not a date.
  for (std::string_view bad : {"2021-3-4", "2021-13-01", "2021-00-10", "2021-01-00", "2021-01-32",
                               "21-03-04", "2021/03/04", "2021-03-04x", "../../etc", "", "abcd-ef-gh",
                               "2021-+3-04", "2021-02-29", "2021-04-31"}) {
    EXPECT_FALSE(CheckDate(bad)) << bad;
  }
}

}  // namespace
}  // namespace client
