/*
 * Tests for ParseRouteLine and RouteReading. ParseRouteLine turns one `route -n` line into a
 * RouteMessage, or into an error whose message the tests compare word for word. RouteReading takes
 * lines one at a time in one of three modes against a given RouteTable, says after each line
 * whether to go on, and End then gives an Outcome; TakeTable hands over the table a build made.
 * Feed drives a reading through LineSplitter as the route check does, and Built makes the table
 * the comparing rows are read against.
 */
#include "check/route_reading.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "check/text.h"
#include "vt/pub.h"

namespace check {
namespace {

// Both header lines count among the lines a reading is fed, so a text with n routes feeds n + 2
// lines.
constexpr const char* kHeader =
    "Kernel IP routing table\n"
    "Destination     Gateway         Genmask         Flags Metric Ref    Use Iface\n";

// `route -n` in a network namespace with a veth pair: a default route, a
// link route and a gateway route.
constexpr const char* kTable = R"(Kernel IP routing table
Destination     Gateway         Genmask         Flags Metric Ref    Use Iface
0.0.0.0         10.1.0.2        0.0.0.0         UG    100    0        0 veth0
10.1.0.0        0.0.0.0         255.255.255.0   U     0      0        0 veth0
10.9.0.0        10.1.0.3        255.255.0.0     UG    0      0        0 veth0
)";

TEST(ParseRouteLine, Fields) {
  const std::string line = "0.0.0.0         192.168.1.1     0.0.0.0         UG    0      0        0 eth0\n";
  auto r = ParseRouteLine(line);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dst, 0u);
  EXPECT_EQ(r->mask, 0u);
  EXPECT_EQ(r->gw, 0xC0A80101u);
  // "UG": U is bit 0 and G bit 2 of "UHGRDMAC!", so 0x1 | 0x4 = 0x5.
  EXPECT_EQ(r->flag, 0x5u);
  EXPECT_EQ(r->ifi, "eth0");
  EXPECT_EQ(r->hash, vt::SimpleHash(line));
  EXPECT_FALSE(r->missArp);
  EXPECT_EQ(r->String(), "Destination[0.0.0.0]    Mask[0.0.0.0]    Gateway[192.168.1.1]    Iface[eth0]");

  // The hash covers every column and the line end.
  auto metric = ParseRouteLine("0.0.0.0         192.168.1.1     0.0.0.0         UG    1      0        0 eth0\n");
  // Only the metric differs, a column the message does not keep, yet the hash changes.
  EXPECT_NE(metric->hash, r->hash);
  // Without its "\n" the line still parses, but to another hash.
  EXPECT_NE(ParseRouteLine(line.substr(0, line.size() - 1))->hash, r->hash);
}

TEST(ParseRouteLine, Table) {
  struct Row {
    const char* name;
    std::string line;
    std::optional<uint32_t> flag;  // nullopt: the parse fails
    std::string error;
  };
  // An eight-column line with metric, ref and use 0 on eth0; single spaces are enough between
  // columns.
  auto line = [](const char* dst, const char* gw, const char* mask, const char* flags) {
    return std::string(dst) + " " + gw + " " + mask + " " + flags + " 0 0 0 eth0\n";
  };
  // One column short and one column too many: both fail on their shape.
  const std::string seven = "10.0.0.0 0.0.0.0 255.0.0.0 U 0 0 eth0\n";
  const std::string nine = "10.0.0.0 0.0.0.0 255.0.0.0 U 0 0 0 eth0 extra\n";
  // "U!" is bit 0 and bit 8, 0x101; all nine letters give 0x1ff. Unknown or lower-case letters add
  // no bit, a repeated letter sets its bit once, and a "-" gateway still parses. Of the three
  // addresses, dst, gateway and mask are tried in that order and the first bad one is named.
  const Row rows[] = {
      {"UGH", line("10.0.0.1", "10.0.0.254", "255.255.255.255", "UGH"), 0x7, ""},
      {"U!", line("10.0.0.0", "0.0.0.0", "255.0.0.0", "U!"), 0x101, ""},
      {"every letter", line("10.0.0.0", "0.0.0.0", "255.0.0.0", "UHGRDMAC!"), 0x1ff, ""},
      {"unknown letters add nothing", line("10.0.0.0", "0.0.0.0", "255.0.0.0", "UxGz?"), 0x5, ""},
      {"lower case is unknown", line("10.0.0.0", "0.0.0.0", "255.0.0.0", "ug"), 0x0, ""},
      {"a letter twice", line("10.0.0.0", "0.0.0.0", "255.0.0.0", "UGG"), 0x5, ""},
      {"reject route: gateway -", "198.51.100.0    -               255.255.255.0   !     0      -        0 -\n",
       0x100, ""},
      {"tabs and CR are white space", "10.0.0.0\t0.0.0.0\t255.0.0.0\tU\t0\t0\t0\teth0\r\n", 0x1, ""},
      {"7 fields", seven, std::nullopt, seven + ": the ss length is not 7,parse route failed"},
      {"9 fields", nine, std::nullopt, nine + ": the ss length is not 7,parse route failed"},
      {"blank line", "\n", std::nullopt, "\n: the ss length is not 7,parse route failed"},
      {"dst 999.1.1.1", line("999.1.1.1", "0.0.0.0", "255.0.0.0", "U"), std::nullopt,
       "999.1.1.1 is not IP."},
      {"dst 1.2.3", line("1.2.3", "0.0.0.0", "255.0.0.0", "U"), std::nullopt, "1.2.3 is not IP."},
      {"gateway bad", line("10.0.0.0", "10.0.0.256", "255.0.0.0", "UG"), std::nullopt,
       "10.0.0.256 is not IP."},
      {"mask bad", line("10.0.0.0", "0.0.0.0", "255.0.0", "U"), std::nullopt, "255.0.0 is not IP."},
      {"first bad address wins", line("1.2.3", "x", "y", "U"), std::nullopt, "1.2.3 is not IP."},
      {"header line", "Destination     Gateway         Genmask         Flags Metric Ref    Use Iface\n",
       std::nullopt, "Destination is not IP."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = ParseRouteLine(row.line);
    // On a mismatch the parse's error message shows why.
    ASSERT_EQ(r.has_value(), row.flag.has_value()) << (r ? "" : r.error().message);
    if (r) {
      EXPECT_EQ(r->flag, *row.flag);
    } else {
      EXPECT_EQ(r.error().message, row.error);
    }
  }
}

TEST(ParseRouteLine, MutatedLinesNeverCrash) {
  // Random bytes, cuts and repeats of real lines: each parses or fails
  // with an error, nothing else (the sanitizers watch the rest).
  const std::string lines[] = {
      "0.0.0.0         10.1.0.2        0.0.0.0         UG    100    0        0 veth0\n",
      "198.51.100.0    -               255.255.255.0   !     0      -        0 -\n",
  };
  // A fixed seed, so a failing input comes back on every run.
  std::mt19937 rng(7);
  // Column separators, flag letters, digits and two non-ASCII bytes.
  const std::string alphabet = "0123456789.- \t\n!UGHx\xff\xc3";
  for (int i = 0; i < 20000; i++) {
    std::string s = lines[i % 2];
    // One to six edits per line; the loop below stops early once an erase empties the text.
    int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits && !s.empty(); e++) {
      size_t at = rng() % s.size();
      switch (rng() % 4) {
        // Overwrite one byte.
        case 0: s[at] = alphabet[rng() % alphabet.size()]; break;
        // Erase up to seven bytes.
        case 1: s.erase(at, rng() % 8); break;
        // Insert a run of up to 299 copies of one character.
        case 2: s.insert(at, std::string(rng() % 300, alphabet[rng() % alphabet.size()])); break;
        // Insert a copy of everything before the cut point.
        case 3: s.insert(at, s.substr(0, at)); break;
      }
    }
    auto r = ParseRouteLine(s);
    if (r) {
      // Whatever parses carries the hash of the exact mutated text.
      EXPECT_EQ(r->hash, vt::SimpleHash(s));
    }
  }
}

// Feeds text line by line as the route check does, stopping where the
// reading says so; how many lines were fed.
size_t Feed(RouteReading& reading, std::string_view text) {
  size_t fed = 0;
  LineSplitter lines;
  // Line's return value is what the splitter obeys; the line on which the reading says stop is
  // counted, so a change in the first route stops at 3 fed lines.
  lines.Feed(text, [&](std::string_view line) {
    fed++;
    return reading.Line(line);
  });
  return fed;
}

// The table a complete reading of text builds.
std::unique_ptr<RouteTable> Built(std::string_view text) {
  // A build still takes a table; an empty one is given.
  RouteTable none;
  RouteReading reading(RouteReading::Mode::kBuild, none);
  Feed(reading, text);
  // A text that does not build fails the test here, and the table is taken all the same.
  EXPECT_EQ(reading.End(), RouteReading::Outcome::kBuilt);
  return reading.TakeTable();
}

std::string Replaced(std::string text, std::string_view from, std::string_view to) {
  // Only the first occurrence is replaced; from must occur, since find's npos makes replace throw
  // std::out_of_range.
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(RouteReading, Outcomes) {
  using Mode = RouteReading::Mode;
  using Outcome = RouteReading::Outcome;
  const std::string table = kTable;
  const std::string extra = "10.7.0.0        0.0.0.0         255.255.0.0     U     0      0        0 veth1\n";
  const std::string shortLine = "10.2.0.0        0.0.0.0         255.255.0.0     U     0      0  eth0\n";
  const std::string badAddress = "999.1.1.1       0.0.0.0         255.255.0.0     U     0      0        0 eth0\n";
  struct Row {
    const char* name;
    Mode mode;
    std::string text;
    Outcome want;
    size_t fed;  // lines taken before the reading said stop (all of them: the text's)
    std::string bad = "";
  };
  // Comparing stops on the first route line whose hash differs (the metric row: two header lines
  // and that line, 3) or finds a missing line by the count at the end (4). Compared lines are
  // hashed, not parsed, so a short line reads as a change. A build takes every line even past a
  // bad one and keeps the first error; fewer than two lines give kNoTable in any mode.
  const Row rows[] = {
      {"the same lines", Mode::kCompare, table, Outcome::kSame, 5},
      {"a metric changed", Mode::kCompare, Replaced(table, "UG    100", "UG    200"), Outcome::kChanged, 3},
      {"a line more", Mode::kCompare, table + extra, Outcome::kChanged, 6},
      {"a line less", Mode::kCompare, table.substr(0, table.rfind("10.9.0.0")), Outcome::kChanged, 4},
      {"the order", Mode::kCompare,
       std::string(kHeader) + table.substr(table.find("10.1.0.0")) +
           table.substr(table.find("0.0.0.0   "), table.find("10.1.0.0") - table.find("0.0.0.0   ")),
       Outcome::kChanged, 3},
      {"compared lines are not parsed", Mode::kCompare, table + shortLine, Outcome::kChanged, 6},
      {"built", Mode::kBuild, table, Outcome::kBuilt, 5},
      {"built from the header alone", Mode::kBuild, kHeader, Outcome::kBuilt, 2},
      {"checked after Init", Mode::kCheck, table, Outcome::kChanged, 5},
      {"a short line", Mode::kBuild, table + shortLine + extra, Outcome::kBad, 7,
       shortLine + ": the ss length is not 7,parse route failed"},
      {"a bad address, checked", Mode::kCheck, table + badAddress + shortLine, Outcome::kBad, 7,
       "999.1.1.1 is not IP."},
      {"no output", Mode::kBuild, "", Outcome::kNoTable, 0},
      {"one line", Mode::kCompare, "garbage\n", Outcome::kNoTable, 1},
      {"one line, building", Mode::kBuild, "garbage\n", Outcome::kNoTable, 1},
  };
  // The table every row is read against: the one kTable builds.
  const auto inPlace = Built(table);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RouteReading reading(row.mode, *inPlace);
    EXPECT_EQ(Feed(reading, row.text), row.fed);
    EXPECT_EQ(reading.End(), row.want);
    if (row.want == Outcome::kBad) {
      EXPECT_EQ(reading.Bad().message, row.bad);
    }
    if (row.want == Outcome::kBuilt) {
      auto built = reading.TakeTable();
      ASSERT_NE(built, nullptr);
      // The two header lines hold no route, so the header alone builds an empty table.
      EXPECT_EQ(built->size(), row.fed - 2);
    }
  }
}

// A built table holds the lines' routes in order, each with the hash that
// a later comparing reading matches.
TEST(RouteReading, BuiltTableIsWhatTheLinesSay) {
  const auto table = Built(kTable);
  ASSERT_EQ(table->size(), 3u);
  // The third route, the gateway route, with its fields and flags as read.
  EXPECT_EQ(table->Message(2).String(),
            "Destination[10.9.0.0]    Mask[255.255.0.0]    Gateway[10.1.0.3]    Iface[veth0]");
  EXPECT_EQ(table->Message(2).flag, RouteFlags("UG"));
  const std::string line = "10.1.0.0        0.0.0.0         255.255.255.0   U     0      0        0 veth0\n";
  // The stored hash is SimpleHash of the whole line, the same as a parse gives, which is what a
  // comparing reading matches against.
  EXPECT_EQ(table->Message(1).hash, vt::SimpleHash(line));
  EXPECT_EQ(table->Message(1).hash, ParseRouteLine(line)->hash);
}

// BadShape tells a wrong column count from a bad address.
TEST(RouteReading, BadShapeSaysWhichBadLine) {
  RouteTable none;
  RouteReading shape(RouteReading::Mode::kBuild, none);
  // The second route has seven columns, the third eight columns but a bad address; Bad keeps the
  // first of the two.
  Feed(shape, std::string(kHeader) + "10.0.0.0 0.0.0.0 255.0.0.0 U 0 0 eth0\n" + "999.1.1.1 0 0 U 0 0 0 eth0\n");
  ASSERT_EQ(shape.End(), RouteReading::Outcome::kBad);
  EXPECT_TRUE(shape.BadShape());
  EXPECT_EQ(shape.Bad().message, "10.0.0.0 0.0.0.0 255.0.0.0 U 0 0 eth0\n: the ss length is not 7,parse route failed")
      << "the first bad line stands";

  RouteReading address(RouteReading::Mode::kBuild, none);
  Feed(address, std::string(kHeader) + "999.1.1.1 0.0.0.0 255.0.0.0 U 0 0 0 eth0\n");
  ASSERT_EQ(address.End(), RouteReading::Outcome::kBad);
  // A bad address alone is no shape error.
  EXPECT_FALSE(address.BadShape());
}

}  // namespace
}  // namespace check
