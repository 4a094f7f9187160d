/*
 * Checks how configuration text becomes Settings. Init writes the text to a temporary file, resets
 * Cfg() to defaults, runs CfgInit and returns what CfgInit printed on standard error. The Settings
 * tests compare Cfg() fields and that output, row by row. The watch tests call ParseWatchTargets
 * and ParseWatchInterval directly, then run them through CfgInit, where their complaints go to the
 * self log rather than to standard error.
 */
#include "vt/conf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "support/logger.h"
#include "support/testing.h"

namespace vt {
namespace {

// Runs CfgInit on text from fresh defaults; returns what went to stderr.
std::string Init(const std::string& text) {
  // mkstemp rewrites the trailing XXXXXX in place, so the template must be a writable array and
  // not a string literal.
  char tmpl[] = "/tmp/vt_conf_test_XXXXXX";
  int fd = ::mkstemp(tmpl);
  ::close(fd);
  // The temporary ofstream truncates the file mkstemp created and is flushed and closed at the end
  // of this statement, before CfgInit opens the path.
  std::ofstream(tmpl) << text;
  // CfgInit only overwrites fields whose keys parse, so without this reset a key missing here
  // would keep the previous test's value.
  Cfg() = Settings{};
  testing::internal::CaptureStderr();
  CfgInit(tmpl);
  std::string err = testing::internal::GetCapturedStderr();
  ::unlink(tmpl);
  return err;
}

// Thirteen is the one logpath complaint plus one for each of the twelve numeric keys. The
// remaining keys are read only when conf.Has finds them, so they add nothing.
TEST(SettingsTest, EmptyFileKeepsDefaultsWithThirteenComplaints) {
  std::string err = Init("");
  // A numeric complaint starts with the empty value, so after the time there are two spaces, for
  // example "vantorel: 12:00:00  can't parse the UInt type.".
  std::regex line(R"(vantorel: \d\d:\d\d:\d\d (logpath can't parse the string type| can't parse the UInt type\.))");
  std::istringstream in(err);
  int lines = 0;
  for (std::string l; std::getline(in, l); lines++) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
  }
  EXPECT_EQ(lines, 13);
  const Settings& s = Cfg();
  EXPECT_EQ(s.logpath, "/var/log/vantorel/");
  EXPECT_EQ(s.number_of_days, 30u);
  EXPECT_EQ(s.interface, 300u);
  EXPECT_EQ(s.sysctl, 600u);
  EXPECT_EQ(s.ethtool, 600u);
  EXPECT_EQ(s.arp, 1200u);
  EXPECT_EQ(s.iptables, 1200u);
  EXPECT_EQ(s.nf_conntrack, 10u);
  EXPECT_EQ(s.route, 1800u);
  EXPECT_EQ(s.tcp_syn, 10u);
  EXPECT_EQ(s.netdev_max_backlog, 60u);
  EXPECT_EQ(s.tc, 1200u);
  EXPECT_EQ(s.logLevel, 2u);
  EXPECT_EQ(s.textfile, "/var/lib/prometheus/node-exporter/vantorel.prom");
  // CfgInit hands the parsed logLevel to the self log, so the default 2 shows up there too.
  EXPECT_EQ(support::SelfLogLevel(), 2);
}

// textfile is taken as written, and an empty value (the export off) is not
// a missing one (the default).
TEST(SettingsTest, Textfile) {
  // Every key that would otherwise complain is set, so any output on standard error can only come
  // from the row under test.
  const std::string all =
      "logpath=/l\nnumber_of_days=1\ninterface=2\nsysctl=3\nethtool=4\narp=5\niptables=6\n"
      "nf_conntrack=7\nroute=8\ntcp_syn=9\nnetdev_max_backlog=10\ntc=11\nlogLevel=2\n";
  // An empty line leaves textfile out entirely, so Has is false. "textfile =" is present but
  // empty, which turns the export off instead of keeping the default.
  struct Row {
    const char* name;
    std::string line;
    std::string want;
  } rows[] = {
      {"missing", "", "/var/lib/prometheus/node-exporter/vantorel.prom"},
      {"empty", "textfile =\n", ""},
      {"trimmed", "textfile = /srv/m/v.prom \n", "/srv/m/v.prom"},
      {"relative kept for the export to refuse", "textfile=v.prom\n", "v.prom"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A textfile value is never a complaint, so standard error stays empty in every row.
    EXPECT_EQ(Init(all + row.line), "");
    EXPECT_EQ(Cfg().textfile, row.want);
  }
}

// kerneldrops and nfttrace are on unless the file says "false"; another
// value is a complaint and keeps it on.
TEST(SettingsTest, Switches) {
  const std::string all =
      "logpath=/l\nnumber_of_days=1\ninterface=2\nsysctl=3\nethtool=4\narp=5\niptables=6\n"
      "nf_conntrack=7\nroute=8\ntcp_syn=9\nnetdev_max_backlog=10\ntc=11\nlogLevel=2\n";
  struct Row {
    const char* name;
    std::string line;
    bool want;
    std::string complaint;
  } rows[] = {
      {"missing", "", true, ""},
      {"off", " = false\n", false, ""},
      {"on", "=true\n", true, ""},
      {"not a bool", " = no\n", true, " no can't parse the bool type.\n"},
      {"empty", " =\n", true, "  can't parse the bool type.\n"},
  };
  for (std::string key : {"kerneldrops", "nfttrace"}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(key + " " + row.name);
      // An empty row line leaves the key out entirely, which is what tests the missing-key
      // default.
      std::string err = Init(all + (row.line.empty() ? "" : key + row.line));
      EXPECT_EQ(key == "kerneldrops" ? Cfg().kerneldrops : Cfg().nfttrace, row.want);
      // The other one keeps its default.
      EXPECT_TRUE(key == "kerneldrops" ? Cfg().nfttrace : Cfg().kerneldrops);
      // CfgInit prints key, a space, the value and the message. An empty value therefore yields
      // two spaces, as in "nfttrace  can't parse the bool type.".
      const std::string complaint = row.complaint.empty() ? "" : key + row.complaint;
      // The line starts with the logger's prefix and time, so only its tail can be compared
      // exactly.
      EXPECT_TRUE(err.ends_with(complaint)) << err;
      // A row without a complaint must print nothing at all, not merely end in an empty string.
      EXPECT_EQ(err.empty(), complaint.empty()) << err;
    }
  }
}

TEST(SettingsTest, Values) {
  // logpath, route and logLevel are left out here, because each row supplies them.
  const std::string all =
      "number_of_days=1\ninterface=2\nsysctl=3\nethtool=4\narp=5\niptables=6\n"
      "nf_conntrack=7\ntcp_syn=9\nnetdev_max_backlog=10\ntc=11\n";
  // In "case-sensitive key", LogLevel is not logLevel. The real key is then missing, its empty
  // value complains, and the level stays 2.
  struct Row {
    const char* name;
    std::string text;
    std::string logpath;
    uint32_t route;
    uint32_t logLevel;
    std::string complaint;  // expected stderr tail, empty for none
  } rows[] = {
      {"slash added", "logpath=/data/logs\nroute=0\nlogLevel=3\n", "/data/logs/", 0, 3, ""},
      {"slash kept", "logpath=/data/logs/\nroute=8\nlogLevel=5\n", "/data/logs/", 8, 5, ""},
      {"empty logpath", "logpath=\nroute=8\nlogLevel=3\n", "/var/log/vantorel/", 8, 3,
       "logpath can't parse the string type\n"},
      {"negative", "logpath=/l\nroute=-5\nlogLevel=3\n", "/l/", 1800, 3,
       "-5 can't parse the UInt type.\n"},
      {"exponent", "logpath=/l\nroute=1e3\nlogLevel=3\n", "/l/", 1800, 3,
       "1e3 can't parse the UInt type.\n"},
      {"too big", "logpath=/l\nroute=4294967296\nlogLevel=3\n", "/l/", 1800, 3,
       "4294967296 can't parse the UInt type.\n"},
      {"case-sensitive key", "logpath=/l\nroute=8\nLogLevel=3\n", "/l/", 8, 2,
       " can't parse the UInt type.\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string err = Init(all + row.text);
    EXPECT_EQ(Cfg().logpath, row.logpath);
    EXPECT_EQ(Cfg().route, row.route);
    EXPECT_EQ(Cfg().logLevel, row.logLevel);
    EXPECT_EQ(support::SelfLogLevel(), static_cast<int64_t>(row.logLevel));
    // tc is still read when route fails: one bad key does not stop the keys after it.
    EXPECT_EQ(Cfg().tc, 11u);
    if (row.complaint.empty()) {
      EXPECT_EQ(err, "");
    } else {
      // This guards the substr below against an output shorter than the expected tail.
      ASSERT_GE(err.size(), row.complaint.size()) << err;
      EXPECT_EQ(err.substr(err.size() - row.complaint.size()), row.complaint);
      // Exactly one line means the bad key complained once and no other key complained.
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
  }
  // This restores the default level, so later tests do not depend on which row ran last.
  support::SetSelfLogLevel(2);
}

// The addresses of watch, in their String() form.
std::vector<std::string> Texts(const std::vector<support::Address>& targets) {
  // String() is used for comparison, so a mapped or upper-case input shows here in its parsed
  // form.
  std::vector<std::string> out;
  for (const auto& a : targets) out.push_back(a.String());
  return out;
}

TEST(WatchSettingsTest, Targets) {
  std::string many;
  for (int i = 1; i <= 66; i++) many += (i > 1 ? ", 10.0.0." : "10.0.0.") + std::to_string(i);
  // In the cut row the entry is 105 bytes. The quote keeps 80 of them, the five before the x's
  // plus 75 x's, then adds "...". The reason is kTooLong, not kUnparsable.
  struct Row {
    const char* name;
    std::string value;
    std::vector<std::string> targets;
    std::vector<std::string> complaints;
  } rows[] = {
      {"empty", "  ", {}, {}},
      {"both families, trimmed, mapped and upper case read as written elsewhere",
       " 10.0.0.1,2001:DB8::7 ,::ffff:192.0.2.1,fe80::1%lo", {"10.0.0.1", "2001:db8::7", "192.0.2.1", "fe80::1%lo"}, {}},
      {"bad entries skipped, quoted",
       "10.0.0.1, 10.0.0.300, , fe80::1, fe80::1%nosuchif9, 10.0.0.2%lo, 10.0.0.2",
       {"10.0.0.1", "10.0.0.2"},
       {"watch entry \"10.0.0.300\" skipped: not an IPv4 or IPv6 address",
        "watch entry \"\" skipped: not an IPv4 or IPv6 address",
        "watch entry \"fe80::1\" skipped: a link-local address needs %INTERFACE",
        "watch entry \"fe80::1%nosuchif9\" skipped: no such interface",
        "watch entry \"10.0.0.2%lo\" skipped: only a link-local IPv6 address takes %INTERFACE"}},
      {"twice", "10.0.0.1, ::ffff:10.0.0.1", {"10.0.0.1"},
       {"watch entry \"::ffff:10.0.0.1\" skipped: 10.0.0.1 is listed before"}},
      {"control bytes quoted and a long entry cut",
       "a\x1b[2J" + std::string(100, 'x'), {},
       {"watch entry \"a\\x1b[2J" + std::string(75, 'x') + "...\" skipped: longer than 64 bytes"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WatchTargets got = ParseWatchTargets(row.value);
    EXPECT_EQ(Texts(got.targets), row.targets);
    EXPECT_EQ(got.complaints, row.complaints);
  }

  // 66 addresses: the first 64 kept, one line for the rest.
  WatchTargets got = ParseWatchTargets(many);
  // Entries past 64 are counted, not kept, so the 64th entry is the last one stored.
  ASSERT_EQ(got.targets.size(), 64u);
  EXPECT_EQ(got.targets.back().String(), "10.0.0.64");
  // Both surplus entries go into one summary line with past = 2, instead of one line each.
  EXPECT_EQ(got.complaints, (std::vector<std::string>{
                                "watch lists more than 64 addresses: the first 64 are watched, 2 more skipped"}));
}

// 4 and 3601 sit just outside the bounds 5 and 3600. "-5", "" and "ten" are not unsigned numbers.
// All of them fall back to 30 with a complaint.
TEST(WatchSettingsTest, Interval) {
  struct Row {
    const char* value;
    uint32_t want;
    bool complains;
  } rows[] = {
      {"0", 0, false},    {"5", 5, false},    {"3600", 3600, false}, {"4", 30, true},
      {"3601", 30, true}, {"-5", 30, true},   {"", 30, true},        {"ten", 30, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    std::string complaint;
    EXPECT_EQ(ParseWatchInterval(row.value, &complaint), row.want);
    EXPECT_EQ(!complaint.empty(), row.complains) << complaint;
  }
  std::string complaint;
  ParseWatchInterval("4", &complaint);
  // The message names the value quoted, the accepted range and the fallback that was used.
  EXPECT_EQ(complaint, "watchinterval \"4\" is not 0 (off) or 5 to 3600 seconds; 30 is used");
}

// The two keys through CfgInit: missing keys keep the watch off without a
// word; complaints go to the self log, not to standard error.
TEST(WatchSettingsTest, ReadAtStart) {
  const std::string all =
      "logpath=/l\nnumber_of_days=1\ninterface=2\nsysctl=3\nethtool=4\narp=5\niptables=6\n"
      "nf_conntrack=7\nroute=8\ntcp_syn=9\nnetdev_max_backlog=10\ntc=11\nlogLevel=2\n";
  // This is the self-log capture from the test support library. It is cleared first, so only this
  // test's lines are counted.
  auto& self = support::testutil::CapturedSelfLog::Get();
  self.Clear();
  // With neither watch key present, nothing is printed, the watch stays empty and the interval
  // stays at its default of 30.
  EXPECT_EQ(Init(all), "");
  EXPECT_TRUE(Cfg().watch.empty());
  EXPECT_EQ(Cfg().watchinterval, 30u);
  EXPECT_TRUE(self.Texts().empty());

  // "bogus" is skipped and 2 is below 5, yet standard error stays empty: both complaints go
  // through Errorln to the self log.
  EXPECT_EQ(Init(all + "watch = 10.0.0.1, bogus\nwatchinterval = 2\n"), "");
  EXPECT_EQ(Texts(Cfg().watch), (std::vector<std::string>{"10.0.0.1"}));
  EXPECT_EQ(Cfg().watchinterval, 30u);
  std::vector<std::string> lines = self.Texts();
  // Self-log texts may end in a line feed, so it is stripped before comparing.
  for (std::string& l : lines) {
    if (l.ends_with('\n')) l.pop_back();
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"watch entry \"bogus\" skipped: not an IPv4 or IPv6 address",
                                                    "watchinterval \"2\" is not 0 (off) or 5 to 3600 seconds; 30 is used"}));
}

}  // namespace
}  // namespace vt
