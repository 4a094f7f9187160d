#include "vt/conf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "support/logger.h"

namespace vt {
namespace {

// Runs CfgInit on text from fresh defaults; returns what went to stderr.
std::string Init(const std::string& text) {
  char tmpl[] = "/tmp/vt_conf_test_XXXXXX";
  int fd = ::mkstemp(tmpl);
  ::close(fd);
  std::ofstream(tmpl) << text;
  Cfg() = Settings{};
  testing::internal::CaptureStderr();
  CfgInit(tmpl);
  std::string err = testing::internal::GetCapturedStderr();
  ::unlink(tmpl);
  return err;
}

TEST(SettingsTest, EmptyFileKeepsDefaultsWithThirteenComplaints) {
  std::string err = Init("");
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
  EXPECT_EQ(support::SelfLogLevel(), 2);
}

// textfile is taken as written, and an empty value (the export off) is not
// a missing one (the default).
TEST(SettingsTest, Textfile) {
  const std::string all =
      "logpath=/l\nnumber_of_days=1\ninterface=2\nsysctl=3\nethtool=4\narp=5\niptables=6\n"
      "nf_conntrack=7\nroute=8\ntcp_syn=9\nnetdev_max_backlog=10\ntc=11\nlogLevel=2\n";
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
      std::string err = Init(all + (row.line.empty() ? "" : key + row.line));
      EXPECT_EQ(key == "kerneldrops" ? Cfg().kerneldrops : Cfg().nfttrace, row.want);
      // The other one keeps its default.
      EXPECT_TRUE(key == "kerneldrops" ? Cfg().nfttrace : Cfg().kerneldrops);
      const std::string complaint = row.complaint.empty() ? "" : key + row.complaint;
      EXPECT_TRUE(err.ends_with(complaint)) << err;
      EXPECT_EQ(err.empty(), complaint.empty()) << err;
    }
  }
}

TEST(SettingsTest, Values) {
  const std::string all =
      "number_of_days=1\ninterface=2\nsysctl=3\nethtool=4\narp=5\niptables=6\n"
      "nf_conntrack=7\ntcp_syn=9\nnetdev_max_backlog=10\ntc=11\n";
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
    EXPECT_EQ(Cfg().tc, 11u);
    if (row.complaint.empty()) {
      EXPECT_EQ(err, "");
    } else {
      ASSERT_GE(err.size(), row.complaint.size()) << err;
      EXPECT_EQ(err.substr(err.size() - row.complaint.size()), row.complaint);
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
  }
  support::SetSelfLogLevel(2);
}

}  // namespace
}  // namespace vt
