/*
 * Checks the formatting functions against exact strings built from the real module table, so a
 * change to a module's name, level, brief or reference shows up here. Most tests are tables of
 * named rows run under SCOPED_TRACE, so a failure names its row. The expected output shows the
 * name behind each module number, e.g. 12 is ModNoDefaultRoute, a warning, and 26 is
 * ModRouteTable, an error outside detect. Findings built from bare module numbers carry id 0 and
 * an empty detail, which is enough for the functions that read only the module.
 */
#include "client/output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace client {
namespace {

// Each expected block shows the nine-column level field: "warning" plus two blanks, "error" plus
// four, "info" plus five.
TEST(FormatFindingTest, LevelNameDetailBriefAndReference) {
  EXPECT_EQ(FormatFinding({1, 12, "missing default route"}, false),
            "warning  ModNoDefaultRoute: missing default route\n"
            "         Missing default route, the system may has some unreachable addresses.\n"
            "         Reference: route -n\n");
  // Module 6 has no reference command: no Reference line.
  EXPECT_EQ(FormatFinding({2, 6, "eth0 tx_errors 12"}, false),
            "error    ModNicTxErr: eth0 tx_errors 12\n"
            "         This device has some unknown errors in the process of sending packets.\n");
  // The brief is copied from the table as it stands, punctuation included, so these strings must
  // follow any edit to the table.
  EXPECT_EQ(FormatFinding({3, 24, "eth0 qdisc htb"}, false),
            "info     ModTcOn: eth0 qdisc htb\n"
            "         Tc is turned on, which may affect the transmission and reception rate..\n"
            "         Reference: tc -s -d qdisc\n");
}

TEST(FormatFindingTest, AwkwardDetails) {
  struct Row {
    const char* name;
    Finding finding;
    const char* want;
  };
  // Module 30 has a brief but no reference, so every block here ends with the brief line. Each row
  // exercises one branch of Displayed or TerminalText, and an unknown module prints one line only.
  const Row rows[] = {
      {"empty detail", {1, 30, ""}, "error    ModIcmpTimeout\n         ICMP: Time out.\n"},
      {"trailing line feeds dropped", {1, 30, "to 1.2.3.4 request timed out\n\n"},
       "error    ModIcmpTimeout: to 1.2.3.4 request timed out\n         ICMP: Time out.\n"},
      {"inner line feed indented", {1, 30, "a\nb"}, "error    ModIcmpTimeout: a\n         b\n         ICMP: Time out.\n"},
      {"control bytes spelled out", {1, 30, "x\x1b[2Jy\rz\tw"},
       "error    ModIcmpTimeout: x\\x1b[2Jy\\x0dz\tw\n         ICMP: Time out.\n"},
      {"C1 control and broken UTF-8 spelled out", {1, 30, "\xc2\x9b" "2J caf\xc3\xa9 \xff"},
       "error    ModIcmpTimeout: \\xc2\\x9b2J caf\xc3\xa9 \\xff\n         ICMP: Time out.\n"},
      {"module beyond the table", {1, 400, "new kind"}, "unknown  module 400: new kind\n"},
      {"module 0", {1, 0, "x"}, "unknown  module 0: x\n"},
  };
  for (const Row& row : rows) {
    // SCOPED_TRACE adds the row's name to any failure message, which the loop alone would not
    // show.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(FormatFinding(row.finding, false), row.want);
  }
}

TEST(FormatFindingTest, ColourOnlyAroundTheLevelWord) {
  // Module 27 is ModRpFilter, an error: only the word "error" sits between the red sequence and
  // the reset, while the four padding blanks stay plain.
  EXPECT_EQ(FormatFinding({1, 27, ""}, true),
            "\x1b[1;31merror\x1b[0m    ModRpFilter\n"
            "         There may be packets drop by rp_filter = 1.\n"
            "         Reference: sysctl -a | grep rp_filter\n");
  // An unknown level has no colour, so even with colour on the output holds no escape byte.
  EXPECT_EQ(FormatFinding({1, 400, ""}, true), "unknown  module 400\n");
}

TEST(FormatSummaryTest, CountsPerLevel) {
  EXPECT_EQ(FormatSummary({}), "No findings.\n");
  std::vector<Finding> one{{1, 1, ""}};
  // Module 1 is an info, so one finding gives the singular "finding" and "1 info".
  EXPECT_EQ(FormatSummary(one), "1 finding: 1 info.\n");
  std::vector<Finding> many{{1, 12, ""}, {2, 2, ""}, {3, 14, ""}, {4, 99, ""}};
  // Modules 12 and 14 are warnings, 2 is an error, and 99 falls under "other"; parts print in the
  // fixed order error, warning, info, other.
  EXPECT_EQ(FormatSummary(many), "4 findings: 1 error, 2 warnings, 1 other.\n");
}

TEST(FormatFindingTest, DetectShowsTheRouteAndTheReplyAsWhatThePathIs) {
  struct Row {
    const char* name;
    Finding finding;
    bool path;
    bool colour;
    const char* wantHead;  // the first line
  };
  // Only modules 26, 28 and 35 change in detect mode. Modules 30 and 36 keep their table levels,
  // and 26 outside detect falls back to "error".
  const Row rows[] = {
      {"route in detect", {1, 26, "via eth0"}, true, false, "route    ModRouteTable: via eth0\n"},
      {"reply in detect", {2, 28, "from 10.0.0.2"}, true, false, "reply    ModIcmpReply: from 10.0.0.2\n"},
      {"route in colour", {1, 26, ""}, true, true, "\x1b[1;32mroute\x1b[0m    ModRouteTable\n"},
      {"a problem in detect keeps its level", {3, 30, "timed out"}, true, false, "error    ModIcmpTimeout: timed out\n"},
      {"route outside detect", {1, 26, ""}, false, false, "error    ModRouteTable\n"},
      {"the kernel's route in detect", {2, 35, "kernel route to 10.0.0.2: dev eth0"}, true, false,
       "route    ModKernelRoute: kernel route to 10.0.0.2: dev eth0\n"},
      {"an nftables rule keeps its level", {4, 36, "nft"}, true, false, "info     ModNftablesDrop: nft\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string out = FormatFinding(row.finding, row.colour, row.path);
    // Only the first line is compared, since the brief and reference lines below it are the same
    // in both modes.
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), row.wantHead);
  }
}

TEST(FormatSummaryTest, DetectCountsOnlyRealProblemsAsErrors) {
  std::vector<Finding> reachable{{1, 26, ""}, {2, 28, ""}};
  // With path, ModRouteTable and ModIcmpReply go to their own buckets instead of the error count.
  EXPECT_EQ(FormatSummary(reachable, true), "2 findings: 1 route, 1 reply.\n");
  std::vector<Finding> timedOut{{1, 26, ""}, {2, 30, ""}};
  EXPECT_EQ(FormatSummary(timedOut, true), "2 findings: 1 error, 1 route.\n");
  // Without path the same two findings are counted by table level, both as errors.
  EXPECT_EQ(FormatSummary(reachable), "2 findings: 2 errors.\n");
  std::vector<Finding> explained{{1, 26, ""}, {2, 35, ""}, {3, 28, ""}, {4, 36, ""}};
  // Module 36 has no path word and an info level, so it counts as info, while 26 and 35 both count
  // as routes.
  EXPECT_EQ(FormatSummary(explained, true), "4 findings: 1 info, 2 routes, 1 reply.\n");
}

TEST(JsonStringTest, Escapes) {
  struct Row {
    const char* name;
    std::string in;
    const char* want;
  };
  const Row rows[] = {
      {"plain", "eth0 down", "\"eth0 down\""},
      {"empty", "", "\"\""},
      {"quote and backslash", "say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\""},
      {"short escapes", "a\nb\tc\rd\be\ff", "\"a\\nb\\tc\\rd\\be\\ff\""},
      {"other control bytes", std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
      {"nul byte", std::string("a\0b", 3), "\"a\\u0000b\""},
      {"valid UTF-8 kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"character cut at the end", "caf\xc3", "\"caf\\ufffd\""},
      {"three-byte character cut", "\xe2\x82", "\"\\ufffd\\ufffd\""},
      {"stray continuation", "\xa9x", "\"\\ufffdx\""},
      {"overlong slash", "\xc0\xaf", "\"\\ufffd\\ufffd\""},
      {"overlong three-byte", "\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\""},
      {"surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
      {"byte FF", "\xff", "\"\\ufffd\""},
      {"highest code point kept", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(JsonString(row.in), row.want);
  }
}

TEST(FindingsJsonTest, Document) {
  // Module 26 comes out with its table name, level, brief and reference. Module 400 gets empty
  // strings and "unknown", and the quote in its detail is escaped.
  std::vector<Finding> findings{{1, 26, "Destination[0.0.0.0]    Mask[0.0.0.0]"}, {2, 400, "a\"b"}};
  EXPECT_EQ(FindingsJson(findings, nullptr),
            "{\n"
            "  \"findings\": [\n"
            "    {\"id\": 1, \"mod\": 26, \"name\": \"ModRouteTable\", \"level\": \"error\", "
            "\"detail\": \"Destination[0.0.0.0]    Mask[0.0.0.0]\", \"brief\": \"Routing Table\", "
            "\"ref\": \"route -n\"},\n"
            "    {\"id\": 2, \"mod\": 400, \"name\": \"\", \"level\": \"unknown\", \"detail\": \"a\\\"b\", "
            "\"brief\": \"\", \"ref\": \"\"}\n"
            "  ]\n"
            "}\n");
  // An error with no findings gives "[]" on the findings line, then the error object.
  CallError error{"UNKNOWN", "needRpFilter"};
  EXPECT_EQ(FindingsJson({}, &error),
            "{\n"
            "  \"findings\": [],\n"
            "  \"error\": {\"code\": \"UNKNOWN\", \"message\": \"needRpFilter\"}\n"
            "}\n");
}

TEST(HistoryJsonTest, Document) {
  // Level 2 is written as "warning", and the log's trailing line feed becomes \n inside the
  // string.
  EXPECT_EQ(HistoryJson(2, "2021-03-04", "   1. [2021-03-04 17:05:09] x\n", nullptr),
            "{\n"
            "  \"level\": \"warning\",\n"
            "  \"date\": \"2021-03-04\",\n"
            "  \"log\": \"   1. [2021-03-04 17:05:09] x\\n\"\n"
            "}\n");
  CallError error{"UNAVAILABLE", "gone"};
  // Level 4 is "info"; an empty log is still written as "" and the error member follows it.
  EXPECT_EQ(HistoryJson(4, "2021-03-04", "", &error),
            "{\n"
            "  \"level\": \"info\",\n"
            "  \"date\": \"2021-03-04\",\n"
            "  \"log\": \"\",\n"
            "  \"error\": {\"code\": \"UNAVAILABLE\", \"message\": \"gone\"}\n"
            "}\n");
}

TEST(ExitStatusTest, WorstLevel) {
  struct Row {
    const char* name;
    std::vector<uint32_t> mods;
    int want;
  };
  // Modules 1, 24 and 32 are info, 12 is a warning and 2 is an error. Modules 0, 38 and 1000 have
  // no level and add nothing, so that row stays at 0.
  const Row rows[] = {
      {"nothing", {}, 0},
      {"info only", {1, 24, 32}, 0},
      {"warning", {1, 12}, 1},
      {"error after warning", {12, 2, 24}, 2},
      {"error first", {2, 12}, 2},
      {"unknown modules count as nothing", {0, 38, 1000}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Finding> findings;
    for (uint32_t mod : row.mods) findings.push_back({0, mod, ""});
    EXPECT_EQ(ExitStatus(findings), row.want);
  }
}

TEST(TerminalTextTest, KeepsTextAndSpellsOutControls) {
  struct Row {
    const char* name;
    std::string bytes;
    std::string want;
  };
  // Rows cover every branch: ASCII kept, UTF-8 kept from U+00A0 up, C0 controls and DEL spelled
  // out, C1 controls spelled as whole sequences, and invalid bytes spelled one at a time while a
  // valid byte after them is kept. The C0 row needs an explicit length for its NUL.
  const Row rows[] = {
      {"text, line feed and tab kept", "a b\n\tc\n", "a b\n\tc\n"},
      {"UTF-8 kept, U+00A0 just past the C1 controls", "caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac", "caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac"},
      {"C0, return and DEL", std::string("\x1b[31m\r\0\x7f", 8), "\\x1b[31m\\x0d\\x00\\x7f"},
      {"C1 controls", "\xc2\x80\xc2\x9b" "1m\xc2\x9f", "\\xc2\\x80\\xc2\\x9b1m\\xc2\\x9f"},
      {"broken UTF-8, byte by byte", "\xff\xc3(\xed\xa0\x80", "\\xff\\xc3(\\xed\\xa0\\x80"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(TerminalText(row.bytes), row.want);
  }
}

TEST(CallFailureTextTest, UnreachableOrStatus) {
  // UNAVAILABLE with nothing received takes the unreachable form and shows the socket path.
  EXPECT_EQ(CallFailureText("Check", "/var/run/vantorel.go.sock", {"UNAVAILABLE", "connect failed"}, false),
            "vantorel: cannot reach the daemon at /var/run/vantorel.go.sock: connect failed\n");
  // UNAVAILABLE after findings arrived: the daemon was reached; the call broke.
  EXPECT_EQ(CallFailureText("Check", "/s", {"UNAVAILABLE", "Socket closed"}, true),
            "vantorel: Check failed with status UNAVAILABLE: Socket closed\n");
  // needRpFilter adds a second line built from ModRpFilter's brief and reference.
  EXPECT_EQ(CallFailureText("Detect", "/s", {"UNKNOWN", "needRpFilter"}, true),
            "vantorel: Detect failed with status UNKNOWN: needRpFilter\n"
            "vantorel: There may be packets drop by rp_filter = 1. Reference: sysctl -a | grep rp_filter\n");
  // Text from outside is quoted: a socket path (gRPC repeats it in its
  // message) and the daemon's own message.
  EXPECT_EQ(CallFailureText("Check", "/tmp/\x1b[2J", {"UNAVAILABLE", "unix:/tmp/\x1b[2J: No such file"}, false),
            "vantorel: cannot reach the daemon at /tmp/\\x1b[2J: unix:/tmp/\\x1b[2J: No such file\n");
  // The expected text keeps the first 1024 bytes of the message ("a", a line feed, "b" and 1021
  // x), spells out the line feed and marks the cut with "...".
  EXPECT_EQ(CallFailureText("Check", "/s", {"INTERNAL", "a\nb" + std::string(2000, 'x')}, true),
            "vantorel: Check failed with status INTERNAL: a\\nb" + std::string(1021, 'x') + "...\n");
  // An empty message leaves no ": " after the code, and with a code other than UNAVAILABLE the
  // `false` makes no difference.
  EXPECT_EQ(CallFailureText("RpFilter", "/s", {"UNIMPLEMENTED", ""}, false),
            "vantorel: RpFilter failed with status UNIMPLEMENTED\n");
}

TEST(DetectExitStatusTest, WhetherThePathWorks) {
  struct Row {
    const char* name;
    std::vector<uint32_t> mods;
    std::optional<CallError> error;
    int want;
  };
  const CallError needRp{"UNKNOWN", "needRpFilter"};
  // A reply (28) with no blocker gives 0. A blocker anywhere gives 2 even beside a reply, and
  // module 36 counts as a blocker though its table level is info. Module 26 alone, or no findings
  // at all, gives 1, and any error other than needRpFilter gives 3 whatever arrived.
  const Row rows[] = {
      {"answered", {26, 28}, std::nullopt, 0},
      {"answered with an ARP entry missing", {26, 14, 28}, std::nullopt, 2},
      {"no route", {25}, std::nullopt, 2},
      {"direct without ARP", {26, 31, 28}, std::nullopt, 2},
      {"a DROP rule", {26, 32, 28}, std::nullopt, 2},
      {"unreachable", {26, 29}, std::nullopt, 2},
      {"timed out", {26, 30}, std::nullopt, 2},
      {"needRpFilter", {26, 30}, needRp, 2},
      {"no answer to show", {26}, std::nullopt, 1},
      {"explained and answered", {26, 35, 28}, std::nullopt, 0},
      {"a kernel drop", {26, 35, 30, 33}, std::nullopt, 2},
      {"not sent", {26, 35, 34}, std::nullopt, 2},
      {"an nftables rule, answered all the same", {26, 35, 28, 36}, std::nullopt, 2},
      {"nothing at all", {}, std::nullopt, 1},
      {"the call failed", {26, 28}, CallError{"UNAVAILABLE", "gone"}, 3},
      {"another UNKNOWN text", {26, 28}, CallError{"UNKNOWN", "oops"}, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Finding> findings;
    for (uint32_t mod : row.mods) findings.push_back({0, mod, ""});
    // &*row.error points into the optional, or null is passed when the row has no error.
    EXPECT_EQ(DetectExitStatus(findings, row.error ? &*row.error : nullptr), row.want);
  }
}

// One closing line, the verdict, which needRpFilter joins: no status line
// above it that could be read as a verdict of its own.
TEST(FormatDetectEndTest, OneVerdictLine) {
  const CallError needRp{"UNKNOWN", "needRpFilter"};
  struct Row {
    const char* name;
    std::vector<uint32_t> mods;
    std::optional<CallError> error;
    std::string want;
  };
  // One row for each wording: an answer, no answer with no problem, a blocker, and needRpFilter,
  // whose sentence ends with ModRpFilter's reference command.
  const Row rows[] = {
      {"answered", {26, 28}, std::nullopt, "10.0.0.1 answered the echo and no problem was found on the path.\n"},
      {"no answer to show", {26}, std::nullopt,
       "No problem was found on the path to 10.0.0.1, but the echo probe gave no answer to show (see the daemon's "
       "self log).\n"},
      {"a problem", {26, 31, 28}, std::nullopt, "A problem was found on the path to 10.0.0.1.\n"},
      {"needRpFilter", {26, 30}, needRp,
       "A problem was found on the path to 10.0.0.1 (needRpFilter): the echo got no answer, and the reverse-path "
       "filter (net.ipv4.conf.all.rp_filter = 1) may drop the replies; see sysctl -a | grep rp_filter.\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Finding> findings;
    for (uint32_t mod : row.mods) findings.push_back({0, mod, ""});
    std::string got = FormatDetectEnd(findings, row.error ? &*row.error : nullptr, "10.0.0.1");
    EXPECT_EQ(got, row.want);
    // Counting exactly one line feed catches both a second line and a missing final line feed.
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1);
  }
}

// Details of the Paths call as the daemon writes them, and the odd ones a
// newer or broken daemon, or a hostile interface name, could send.
TEST(ParsePathFindingTest, DetailLinesToRows) {
  struct Row {
    const char* name;
    Finding finding;
    PathRow want;
  };
  // Expected fields run target, state, since, cause, rtt, detail. An unread row keeps the state
  // from its module and any target read before the failure, and holds the whole detail. Rows test
  // the date check, the empty cause, IsDecimal on "<1" and "01", the up text on the down module,
  // an empty target, a missing prefix, and a module other than 43 and 45.
  const Row rows[] = {
      {"down with since and cause", {1, 43, "path to 10.0.0.9 down since 2026-12-17 03:12:40: blackhole route"},
       {"10.0.0.9", "down", "2026-12-17 03:12:40", "blackhole route", "", ""}},
      {"cause with colons and a kernel reason",
       {1, 43, "path to 10.0.0.9 down since 2026-12-17 03:12:40: NEIGH_FAILED in neigh_invalidate: x"},
       {"10.0.0.9", "down", "2026-12-17 03:12:40", "NEIGH_FAILED in neigh_invalidate: x", "", ""}},
      {"down as Check sends it", {1, 43, "path to 10.0.0.9 down: no reply"},
       {"10.0.0.9", "down", "", "no reply", "", ""}},
      {"link-local IPv6 up", {2, 45, "path to fe80::1%eth0 up: rtt 0.412 ms"},
       {"fe80::1%eth0", "up", "", "", "0.412", ""}},
      {"whole milliseconds", {2, 45, "path to 2001:db8::1 up: rtt 12 ms"}, {"2001:db8::1", "up", "", "", "12", ""}},
      {"since not a date", {1, 43, "path to 10.0.0.9 down since yesterday: no reply"},
       {"10.0.0.9", "down", "", "", "", "path to 10.0.0.9 down since yesterday: no reply"}},
      {"down without cause", {1, 43, "path to 10.0.0.9 down since 2026-12-17 03:12:40: "},
       {"10.0.0.9", "down", "", "", "", "path to 10.0.0.9 down since 2026-12-17 03:12:40: "}},
      {"rtt not a number", {2, 45, "path to 10.0.0.1 up: rtt <1 ms"},
       {"10.0.0.1", "up", "", "", "", "path to 10.0.0.1 up: rtt <1 ms"}},
      {"rtt with a leading zero", {2, 45, "path to 10.0.0.1 up: rtt 01 ms"},
       {"10.0.0.1", "up", "", "", "", "path to 10.0.0.1 up: rtt 01 ms"}},
      {"up text on the down module", {1, 43, "path to 10.0.0.1 up: rtt 1 ms"},
       {"10.0.0.1", "down", "", "", "", "path to 10.0.0.1 up: rtt 1 ms"}},
      {"no target", {1, 43, "path to  down: x"}, {"", "down", "", "", "", "path to  down: x"}},
      {"another sentence", {1, 43, "something else"}, {"", "down", "", "", "", "something else"}},
      {"empty", {2, 45, ""}, {"", "up", "", "", "", ""}},
      {"another module", {3, 2, "path to 10.0.0.1 down: x"}, {"10.0.0.1", "unknown", "", "", "", "path to 10.0.0.1 down: x"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PathRow got = ParsePathFinding(row.finding);
    EXPECT_EQ(got.target, row.want.target);
    EXPECT_EQ(got.state, row.want.state);
    EXPECT_EQ(got.since, row.want.since);
    EXPECT_EQ(got.cause, row.want.cause);
    EXPECT_EQ(got.rtt, row.want.rtt);
    EXPECT_EQ(got.detail, row.want.detail);
  }
}

TEST(FormatPathsTest, TableLinesUpAndCounts) {
  std::vector<Finding> findings{
      {1, 43, "path to 10.0.0.9 down since 2026-12-17 03:12:40: blackhole route"},
      {2, 45, "path to fe80::1%eth0 up: rtt 0.412 ms"},
      {3, 45, "path to 10.0.0.1 up: rtt 12 ms"},
  };
  // Column widths come from the widest cell: fe80::1%eth0 makes TARGET 12 wide plus two blanks.
  // The up rows' empty SINCE cells are padded, so their last cells start in the same column as the
  // cause.
  EXPECT_EQ(FormatPaths(findings, false),
            "TARGET        STATE  SINCE                CAUSE OR RTT\n"
            "10.0.0.9      down   2026-12-17 03:12:40  blackhole route\n"
            "fe80::1%eth0  up                          rtt 0.412 ms\n"
            "10.0.0.1      up                          rtt 12 ms\n"
            "\n"
            "3 paths: 1 down, 2 up.\n");
  EXPECT_EQ(FormatPaths({}, false), "No watched paths to show.\n");
}

TEST(FormatPathsTest, OddTextStaysOnItsLine) {
  // A cause read from a host tool may hold anything; the colour is around
  // the state word alone, so the padding stays right.
  std::vector<Finding> findings{
      {1, 43, "path to 10.0.0.9 down since 2026-12-17 03:12:40: a\nb\t\x1b[2J\xff"},
      {2, 45, "path to 10.0.0.1 up: rtt <1 ms"},
      {3, 7, "eth0 rx_errors 3"},
  };
  // The down cause has its line feed, tab, ESC and invalid byte spelled out. Colour sequences do
  // not count toward padding, so STATE stays 7 wide for "unknown". The unparsed up row and module
  // 7 show their whole detail in the last column.
  EXPECT_EQ(FormatPaths(findings, true),
            "TARGET    STATE    SINCE                CAUSE OR RTT\n"
            "10.0.0.9  \x1b[1;31mdown\x1b[0m     2026-12-17 03:12:40  a\\x0ab\\x09\\x1b[2J\\xff\n"
            "10.0.0.1  \x1b[1;32mup\x1b[0m                            path to 10.0.0.1 up: rtt <1 ms\n"
            "          unknown                       eth0 rx_errors 3\n"
            "\n"
            "3 paths: 1 down, 1 up, 1 unknown.\n");
}

TEST(PathsJsonTest, RowsThenFindings) {
  std::vector<Finding> findings{
      {1, 43, "path to 10.0.0.9 down since 2026-12-17 03:12:40: blackhole route"},
      {2, 45, "path to 10.0.0.1 up: rtt 0.412 ms"},
      {3, 45, "path to 10.0.0.2 up: rtt \"x ms"},
  };
  std::string json = PathsJson(findings, nullptr);
  // Only the text up to the findings key is compared exactly. The first up row's rtt is a bare
  // JSON number, and the quote in the last row's rtt makes that row unread, so it carries its
  // detail.
  EXPECT_EQ(json.substr(0, json.find("  \"findings\"")),
            "{\n"
            "  \"paths\": [\n"
            "    {\"target\": \"10.0.0.9\", \"state\": \"down\", \"since\": \"2026-12-17 03:12:40\", "
            "\"cause\": \"blackhole route\"},\n"
            "    {\"target\": \"10.0.0.1\", \"state\": \"up\", \"rtt_ms\": 0.412},\n"
            "    {\"target\": \"10.0.0.2\", \"state\": \"up\", \"detail\": \"path to 10.0.0.2 up: rtt \\\"x ms\"}\n"
            "  ],\n");
  // The findings array follows the rows, with each module's table name.
  EXPECT_NE(json.find("  \"findings\": [\n    {\"id\": 1, \"mod\": 43, \"name\": \"ModPathDown\""), std::string::npos)
      << json;
  CallError error{"UNIMPLEMENTED", ""};
  // With no findings, both arrays are "[]" on their own lines, and the error object follows even
  // when its message is empty.
  EXPECT_EQ(PathsJson({}, &error),
            "{\n"
            "  \"paths\": [],\n"
            "  \"findings\": [],\n"
            "  \"error\": {\"code\": \"UNIMPLEMENTED\", \"message\": \"\"}\n"
            "}\n");
}

TEST(PathsExitStatusTest, DownOrFailed) {
  // Module 44 is not 43, so like 45 it leaves the status at 0; only 43 makes it 2, and any error
  // makes it 3.
  std::vector<Finding> up{{1, 45, ""}, {2, 44, ""}};
  std::vector<Finding> down{{1, 45, ""}, {2, 43, ""}};
  CallError error{"UNAVAILABLE", "gone"};
  EXPECT_EQ(PathsExitStatus({}, nullptr), 0);
  EXPECT_EQ(PathsExitStatus(up, nullptr), 0);
  EXPECT_EQ(PathsExitStatus(down, nullptr), 2);
  EXPECT_EQ(PathsExitStatus(down, &error), 3);
}

}  // namespace
}  // namespace client
