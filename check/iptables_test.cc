#include "check/iptables.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <regex>
#include <memory>
#include <thread>

#include "check/testing.h"
#include "vt/pub.h"

namespace check {
namespace {

using testutil::CapturedSelfLog;
using testutil::CheckTest;
using testutil::DailyLogs;
using testutil::RecordingStream;
using Found = std::vector<std::pair<uint32_t, std::string>>;
using namespace std::chrono_literals;

uint32_t Ip(const char* text) { return *vt::ConvertIPToInt(text); }

// `iptables -nvL -t filter` (iptables v1.8.9, nf_tables) in a network
// namespace after `iptables-restore --counters` of:
//   *filter
//   :INPUT ACCEPT [120:9800]
//   :FORWARD DROP [7:420]
//   :OUTPUT ACCEPT [95:7600]
//   :BLOCK - [0:0]
//   [5:300] -A INPUT -s 10.0.0.0/8 -j DROP
//   [0:0] -A INPUT -s 172.16.0.0/12 -j DROP
//   [9:540] -A INPUT -s 192.168.1.1/32 -j DROP
//   [4:240] -A INPUT -p tcp -m tcp --dport 22 -m comment --comment "100% blocked" -j DROP
//   [2:120] -A INPUT -j BLOCK
//   [12:720] -A OUTPUT -d 203.0.113.0/24 -j DROP
//   [3:180] -A BLOCK -j DROP
//   [6:360] -A BLOCK -s 10.1.0.0/16 -j ACCEPT
//   COMMIT
const std::string kListing = R"(Chain INPUT (policy ACCEPT 120 packets, 9800 bytes)
 pkts bytes target     prot opt in     out     source               destination         
    5   300 DROP       0    --  *      *       10.0.0.0/8           0.0.0.0/0           
    0     0 DROP       0    --  *      *       172.16.0.0/12        0.0.0.0/0           
    9   540 DROP       0    --  *      *       192.168.1.1          0.0.0.0/0           
    4   240 DROP       6    --  *      *       0.0.0.0/0            0.0.0.0/0            tcp dpt:22 /* 100% blocked */
    2   120 BLOCK      0    --  *      *       0.0.0.0/0            0.0.0.0/0           

Chain FORWARD (policy DROP 7 packets, 420 bytes)
 pkts bytes target     prot opt in     out     source               destination         

Chain OUTPUT (policy ACCEPT 95 packets, 7600 bytes)
 pkts bytes target     prot opt in     out     source               destination         
   12   720 DROP       0    --  *      *       0.0.0.0/0            203.0.113.0/24      

Chain BLOCK (1 references)
 pkts bytes target     prot opt in     out     source               destination         
    3   180 DROP       0    --  *      *       0.0.0.0/0            0.0.0.0/0           
    6   360 ACCEPT     0    --  *      *       10.1.0.0/16          0.0.0.0/0           
)";

const std::string kInput = "Chain INPUT (policy ACCEPT 120 packets, 9800 bytes)\n";
const std::string kOutput = "Chain OUTPUT (policy ACCEPT 95 packets, 7600 bytes)\n";
const std::string kBlock = "Chain BLOCK (1 references)\n";
const std::string kHeader =
    " pkts bytes target     prot opt in     out     source               destination         \n";
const std::string kTenNet =
    "    5   300 DROP       0    --  *      *       10.0.0.0/8           0.0.0.0/0           ";
const std::string kSingle =
    "    9   540 DROP       0    --  *      *       192.168.1.1          0.0.0.0/0           ";
const std::string kPercent =
    "    4   240 DROP       6    --  *      *       0.0.0.0/0            0.0.0.0/0            tcp dpt:22 /* "
    "100% blocked */";
const std::string kToNet =
    "   12   720 DROP       0    --  *      *       0.0.0.0/0            203.0.113.0/24      ";
const std::string kAny =
    "    3   180 DROP       0    --  *      *       0.0.0.0/0            0.0.0.0/0           ";

std::string Sent(const std::string& chain, const std::string& rule) {
  return chain + "    " + kHeader + "    " + rule;
}

TEST(IptablesPatterns, ExactlyTheAddressForms) {
  struct Row {
    const char* name;
    std::string field;
    bool network, address;
  };
  const Row rows[] = {
      {"network", "10.0.0.0/8", true, true},
      {"zero network", "0.0.0.0/0", true, true},
      {"two-digit mask", "203.0.113.0/24", true, true},
      {"three-digit mask", "10.0.0.0/128", false, true},
      {"no mask digits", "10.0.0.0/", false, true},
      {"plain address", "192.168.1.1", false, true},
      {"address then text", "192.168.1.1abc", false, true},
      {"three parts, but a dot may be a digit", "10.0.0/8", false, true},
      {"four-digit part", "1234.5.6.7/8", false, true},
      {"three short parts", "1.2.3", false, false},
      {"dots are any character", "10x0y0z0/8", true, true},
      {"any character may be a digit", "1020304/8", true, true},
      {"any character may be a slash", "1/2.3.4/5", true, true},
      {"any character may be a multi-byte one", "1\xc3\xa9" "2.3.4/5", true, true},
      {"a stray byte is one character", "1\xff" "2.3.4/5", true, true},
      {"counter", "100K", false, false},
      {"percent", "100%", false, false},
      {"empty", "", false, false},
      {"leading letter", "a10.0.0.0/8", false, false},
      {"trailing text after mask", "10.0.0.0/8x", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(IsNetworkField(row.field), row.network) << row.field;
    EXPECT_EQ(BeginsWithAddress(row.field), row.address) << row.field;
  }
  // Far past any match: both patterns look at the start only.
  std::string longField = "10.0.0.0/8" + std::string(10000, '9');
  EXPECT_FALSE(IsNetworkField(longField));
  EXPECT_TRUE(BeginsWithAddress(longField));
}

// The matcher against a regular-expression engine as the reference, on
// random ASCII fields built from the characters that matter.
TEST(IptablesPatterns, AgreeWithARegexOnRandomFields) {
  const std::regex network("^[0-9]{1,3}.[0-9]{1,3}.[0-9]{1,3}.[0-9]{1,3}/[0-9]{1,2}$");
  const std::regex address("^[0-9]{1,3}.[0-9]{1,3}.[0-9]{1,3}.[0-9]{1,3}");
  const std::string alphabet = "0123456789../x";
  std::mt19937 random(7);
  for (int i = 0; i < 20000; i++) {
    std::string field(random() % 20, ' ');
    for (char& c : field) c = alphabet[random() % alphabet.size()];
    SCOPED_TRACE(field);
    ASSERT_EQ(IsNetworkField(field), std::regex_search(field, network));
    ASSERT_EQ(BeginsWithAddress(field), std::regex_search(field, address));
  }
}

TEST(IptablesRules, IsMatchTable) {
  struct Row {
    const char* name;
    std::string line;
    const char* dip;
    bool match;
  };
  const Row rows[] = {
      {"source network holds dip", kTenNet, "10.1.2.3", true},
      {"source network misses dip", kTenNet, "192.168.1.1", false},
      {"single source is dip", kSingle, "192.168.1.1", true},
      {"single source is another", kSingle, "192.168.1.2", false},
      {"any to any", kAny, "198.51.100.7", true},
      {"any to any, with options", kPercent, "10.9.9.9", true},
      {"any to a network holding dip", kToNet, "203.0.113.9", true},
      {"any to a network without dip", kToNet, "10.1.2.3", false},
      {"any to any for dip 0", kAny, "0.0.0.0", true},
      {"network of base 0 is not an address", kSingle, "0.0.0.0", false},
      {"mask 0 with a base matches everything", "1 2 DROP 0 -- * * 10.0.0.0/0 1.1.1.1", "8.8.8.8", true},
      {"mask above 32 is no mask", "1 2 DROP 0 -- * * 10.0.0.0/40 1.1.1.1", "8.8.8.8", true},
      {"a /32 network", "1 2 DROP 0 -- * * 10.0.0.1/32 1.1.1.1", "10.0.0.1", true},
      {"an address that does not read", "1 2 DROP 0 -- * * 999.1.1.1 0.0.0.0/0", "10.0.0.1", false},
      {"a network that does not read is a zero network",
       "1 2 DROP 0 -- * * 999.1.1.1/8 0.0.0.0/0", "0.1.2.3", true},
      {"a zero network that misses dip", "1 2 DROP 0 -- * * 999.1.1.1/8 0.0.0.0/0", "10.0.0.1", false},
      {"tabs separate fields", "1\t2\tDROP\t10.0.0.0/8\t0.0.0.0/0", "10.2.2.2", true},
      {"no fields", "   \n", "10.0.0.1", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(isMatch(row.line, Ip(row.dip)), row.match) << row.line;
  }
}

TEST(IptablesRules, PktsIsZeroAndIsMatchDrop) {
  struct Row {
    const char* name;
    std::string line;
    bool zero;
  };
  const Row rows[] = {
      {"zero", "    0     0 DROP", true},
      {"five", "    5   300 DROP", false},
      {"a thousand", " 913K   88M DROP", false},
      {"no blanks", "0 0 DROP", true},
      {"only blanks", "     ", false},
      {"empty", "", false},
      {"a tab is not a blank", "\t0 0 DROP", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(pktsIsZero(row.line), row.zero);
  }

  EXPECT_FALSE(isMatchDrop("    0     0 DROP       0    --  *      *       0.0.0.0/0   0.0.0.0/0", kAllAddresses));
  EXPECT_FALSE(isMatchDrop("    5   300 ACCEPT     0    --  *      *       0.0.0.0/0   0.0.0.0/0", kAllAddresses));
  // "DROP" anywhere counts: a chain named after it, a comment.
  EXPECT_TRUE(isMatchDrop("    5   300 DROPLOG    0    --  *      *       1.2.3.4   5.6.7.8", kAllAddresses));
  EXPECT_TRUE(isMatchDrop(kTenNet, kAllAddresses));
  EXPECT_TRUE(isMatchDrop(kTenNet, Ip("10.200.0.1")));
  EXPECT_FALSE(isMatchDrop(kTenNet, Ip("11.0.0.1")));
}

// An Iptables reading a listing the test can change, with the day's logs
// and the self log caught.
class IptablesTest : public CheckTest {
 protected:
  void SetUp() override {
    CheckTest::SetUp();
    check_ = std::make_unique<Iptables>(1200, [this]() -> support::Result<std::string> {
      std::lock_guard lock(mu_);
      runs_++;
      if (failure_) return support::Fail(*failure_);
      return listing_;
    });
  }

  void SetListing(std::string text) {
    std::lock_guard lock(mu_);
    listing_ = std::move(text);
    failure_.reset();
  }
  void SetFailure(std::string message) {
    std::lock_guard lock(mu_);
    failure_ = std::move(message);
  }

  Found Match(uint32_t dip) {
    RecordingStream stream;
    vt::Reply reply{0, 7, &stream};
    check_->MatchIptablesRule(dip, &reply);
    Found out;
    for (const vt::Response& r : stream.sent) out.emplace_back(r.mod, r.detail);
    return out;
  }

  // The info log's findings: each begins on a line of its own, so the log
  // line holds the stamp and then the three lines of the rule.
  std::vector<std::string> Logged() {
    std::vector<std::string> out;
    for (const std::string& line : logs_.Messages("info")) {
      if (line.empty()) {
        out.emplace_back();
      } else if (!out.empty()) {
        out.back() += line + "\n";
      }
    }
    return out;
  }
  static std::string LoggedRule(const std::string& chain, const std::string& rule) {
    return "    " + chain + "    " + kHeader + "    " + rule + "\n";
  }

  DailyLogs logs_;
  std::mutex mu_;
  std::string listing_ = kListing;       // guarded by mu_
  std::optional<std::string> failure_;   // guarded by mu_
  int runs_ = 0;                         // guarded by mu_; listings run
  std::unique_ptr<Iptables> check_;
};

// A pass publishes the rules of its listing, and the export reads that
// until the next pass applies one, while Check lists afresh; a Check that
// wants no info runs no listing.
TEST_F(IptablesTest, PassesPublishTheirRulesAndAMaskWithoutInfoListsNothing) {
  auto published = [&] { return check_->Stats().Found()[vt::ModIptablesFilter]; };
  check_->Perform();
  EXPECT_EQ(published(), 5u);
  EXPECT_TRUE(testutil::Findings(*check_, vt::LevelError | vt::LevelWarning).empty());
  EXPECT_EQ(runs_, 1);

  SetListing(kInput + kHeader + kSingle + "\n");
  EXPECT_EQ(testutil::Findings(*check_).size(), 1u);
  EXPECT_EQ(published(), 5u);
  check_->Perform();
  EXPECT_EQ(published(), 1u);
  EXPECT_EQ(runs_, 3);

  // A failed listing keeps the rules seen before, as it keeps what it
  // logged.
  SetFailure("signal: killed");
  check_->Perform();
  EXPECT_EQ(published(), 1u);
}

TEST_F(IptablesTest, CheckSendsEveryDropRuleWithPackets) {
  Found want = {
      {vt::ModIptablesFilter, Sent(kInput, kTenNet)},
      {vt::ModIptablesFilter, Sent(kInput, kSingle)},
      {vt::ModIptablesFilter, Sent(kInput, kPercent)},
      {vt::ModIptablesFilter, Sent(kOutput, kToNet)},
      {vt::ModIptablesFilter, Sent(kBlock, kAny)},
  };
  EXPECT_EQ(testutil::Findings(*check_), want);
  // A reply touches nothing: nothing logged, and the next periodic run
  // still logs every rule.
  EXPECT_TRUE(Logged().empty());
  check_->Perform();
  EXPECT_EQ(Logged().size(), 5u);
}

TEST_F(IptablesTest, ADetectionGetsTheRulesThatConcernItsAddress) {
  EXPECT_EQ(Match(Ip("10.1.2.3")), (Found{
                                       {vt::ModIptablesFilter, Sent(kInput, kTenNet)},
                                       {vt::ModIptablesFilter, Sent(kInput, kPercent)},
                                       {vt::ModIptablesFilter, Sent(kBlock, kAny)},
                                   }));
  EXPECT_EQ(Match(Ip("192.168.1.1")), (Found{
                                          {vt::ModIptablesFilter, Sent(kInput, kSingle)},
                                          {vt::ModIptablesFilter, Sent(kInput, kPercent)},
                                          {vt::ModIptablesFilter, Sent(kBlock, kAny)},
                                      }));
  EXPECT_EQ(Match(kAllAddresses).size(), 5u);
}

TEST_F(IptablesTest, LogsARuleOnceUntilItsLinesChange) {
  check_->Perform();
  std::vector<std::string> first = {
      LoggedRule(kInput, kTenNet), LoggedRule(kInput, kSingle), LoggedRule(kInput, kPercent),
      LoggedRule(kOutput, kToNet), LoggedRule(kBlock, kAny),
  };
  // The percent sign of the comment reaches the log as it is.
  EXPECT_EQ(Logged(), first);

  check_->Perform();
  EXPECT_EQ(Logged().size(), 5u);

  // The counters of one rule grew: that rule only is logged again.
  std::string grown = kListing;
  grown.replace(grown.find(kAny), kAny.size(),
                "    4   240 DROP       0    --  *      *       0.0.0.0/0            0.0.0.0/0           ");
  SetListing(grown);
  check_->Perform();
  ASSERT_EQ(Logged().size(), 6u);
  EXPECT_EQ(Logged()[5], LoggedRule(kBlock, "    4   240 DROP       0    --  *      *       0.0.0.0/0  "
                                            "          0.0.0.0/0           "));

  // The policy counters of INPUT changed: every INPUT rule again.
  std::string policy = grown;
  policy.replace(0, kInput.size(), "Chain INPUT (policy ACCEPT 130 packets, 9900 bytes)\n");
  SetListing(policy);
  check_->Perform();
  EXPECT_EQ(Logged().size(), 9u);

  // After Init every rule is logged again.
  check_->Init();
  check_->Perform();
  EXPECT_EQ(Logged().size(), 14u);
  EXPECT_TRUE(CapturedSelfLog::Get().Texts().empty());
}

TEST_F(IptablesTest, AFailedListingKeepsWhatWasLogged) {
  check_->Perform();
  SetFailure("exit status 4");
  check_->Perform();
  ASSERT_EQ(CapturedSelfLog::Get().Texts().size(), 1u);
  EXPECT_EQ(CapturedSelfLog::Get().Texts()[0], "exit status 4\n");
  EXPECT_TRUE(Match(kAllAddresses).empty());

  // Nothing was forgotten: the same listing logs nothing new.
  SetListing(kListing);
  check_->Perform();
  EXPECT_EQ(Logged().size(), 5u);
}

// A listing that timed out in a pass is not run again by a call that comes
// right after (the Check or Detect whose Refresh ran that pass); once the
// time-out's length has passed, or after a listing that worked, it is.
TEST_F(IptablesTest, ACallRightAfterATimedOutListingDoesNotWaitAgain) {
  int runs = 0;
  std::string failure = "iptables -nvL -t filter: time-out after 8 s";
  support::ErrorKind kind = support::ErrorKind::kTimeout;
  Iptables check(1200, [&]() -> support::Result<std::string> {
    runs++;
    if (!failure.empty()) return support::Fail(kind, failure);
    return kListing;
  });
  auto match = [&] {
    RecordingStream stream;
    vt::Reply reply{0, 7, &stream};
    check.MatchIptablesRule(kAllAddresses, &reply);
    return stream.sent.size();
  };

  const size_t all = Match(kAllAddresses).size();
  ASSERT_GT(all, 0u);
  check.Perform();
  clock_.Advance(7s);
  EXPECT_EQ(match(), 0u);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(CapturedSelfLog::Get().Texts().back(),
            "iptables -nvL -t filter timed out 7 s ago; not run again for this call\n");

  failure.clear();
  clock_.Advance(1s);
  EXPECT_EQ(match(), all);
  EXPECT_EQ(runs, 2);

  // Any other failure keeps nothing from running.
  failure = "iptables -nvL -t filter: exit status 4";
  kind = support::ErrorKind::kExit;
  check.Perform();
  failure.clear();
  EXPECT_EQ(match(), all);
  EXPECT_EQ(runs, 4);
}

TEST_F(IptablesTest, ATableWithoutRulesEmptiesTheSet) {
  check_->Perform();
  SetListing("Chain INPUT (policy DROP 0 packets, 0 bytes)\n" + kHeader);
  check_->Perform();
  EXPECT_TRUE(Match(kAllAddresses).empty());
  SetListing(kListing);
  check_->Perform();
  EXPECT_EQ(Logged().size(), 10u);
}

TEST_F(IptablesTest, OddLines) {
  // A 10,000-character rule (a long comment), a last line without its line
  // end, and a DROP line before any chain or header line.
  std::string comment(10000, 'x');
  std::string longRule = "    7   420 DROP       0    --  *      *       10.0.0.0/8           0.0.0.0/0   /* " +
                         comment + " */";
  std::string digits(10000, '1');
  std::string longDigits = "    7   420 DROP  " + digits + " 0.0.0.0/0";
  SetListing("    1    60 DROP  0.0.0.0/0  0.0.0.0/0\n" + kInput + kHeader + longRule + "\n" + longDigits +
             "\n" + kTenNet);
  EXPECT_EQ(Match(Ip("10.0.0.1")), (Found{
                                       {vt::ModIptablesFilter, "            1    60 DROP  0.0.0.0/0  0.0.0.0/0"},
                                       {vt::ModIptablesFilter, Sent(kInput, longRule)},
                                   }));
  EXPECT_EQ(Match(kAllAddresses).size(), 3u);
}

TEST_F(IptablesTest, OverlappingRunsLogEachRuleOnce) {
  auto hammer = [&](bool withInit) {
    std::vector<std::thread> threads;
    std::atomic<int> sent{0};
    for (int t = 0; t < 4; t++) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20; i++) {
          check_->Perform();
          sent += static_cast<int>(Match(Ip("10.1.2.3")).size());
        }
      });
    }
    if (withInit) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20; i++) check_->Init();
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(sent.load(), 4 * 20 * 3);
  };
  hammer(false);
  EXPECT_EQ(Logged().size(), 5u);
  // With Init in between, runs log again, but always whole findings.
  hammer(true);
  for (const std::string& f : Logged()) EXPECT_EQ(f.substr(0, 9), "    Chain") << f;
}

// ip6tables rule lines: v1.8.9 (nf_tables) writes "--" in the opt column,
// older versions leave it blank.
TEST(Ip6tablesRules, DestinationAndMatch) {
  auto target = [](const char* text) { return *support::ParseAddress(text); };
  struct Row {
    const char* name;
    const char* line;
    const char* target;
    bool match;
  };
  const Row rows[] = {
      {"opt --, covering prefix", "    5   300 DROP       0    --  *      *       ::/0                 2001:db8::/64", "2001:db8::7", true},
      {"opt blank", "    5   300 DROP       all      *      *       ::/0                 2001:db8::/64", "2001:db8::7", true},
      {"outside the prefix", "    5   300 DROP       0    --  *      *       ::/0                 2001:db8::/64", "2001:db8:1::7", false},
      {"the source covers it, not the destination", "    5   300 DROP       0    --  *      *       2001:db8::/64        2001:db9::/64", "2001:db8::7", false},
      {"any destination", "   9K  720K DROP       58   --  eth0   *       2001:db8::1          ::/0                 ipv6-icmptype 128", "2001:db9::1", true},
      {"a host", "    1    80 DROP       0    --  *      *       ::/0                 2001:db8::7", "2001:db8::7", true},
      {"another host", "    1    80 DROP       0    --  *      *       ::/0                 2001:db8::8", "2001:db8::7", false},
      {"inverted, outside", "    1    80 DROP       6    --  *      *       ::/0                !2001:db8::1          /* x y */", "2001:db8::7", true},
      {"inverted, inside", "    1    80 DROP       6    --  *      *       ::/0                !2001:db8::/64", "2001:db8::7", false},
      {"odd prefix length", "    1    80 DROP       0    --  *      *       ::/0                 2001:db8::/63", "2001:db8:0:1::7", true},
      {"no packets", "    0     0 DROP       0    --  *      *       ::/0                 ::/0", "2001:db8::7", false},
      {"not a drop", "    5   300 ACCEPT     0    --  *      *       ::/0                 ::/0", "2001:db8::7", false},
      {"one address only", "    5   300 DROP       0    --  *      *       ::/0", "2001:db8::7", false},
      {"length over 128", "    5   300 DROP       0    --  *      *       ::/0                 ::/129", "2001:db8::7", false},
      {"an IPv4 target", "    5   300 DROP       0    --  *      *       ::/0                 ::/0", "10.0.0.1", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(isMatchDrop6(row.line, target(row.target)), row.match);
  }
}

// `ip6tables -nvL -t filter` of a namespace, through the check's own runner.
TEST(Ip6tablesRules, RealListing) {
  const std::string ns = "vtip6-" + std::to_string(::getpid());
  ASSERT_EQ(std::system(("ip netns add " + ns).c_str()), 0);
  struct Drop {
    ~Drop() { (void)std::system(("ip netns del " + ns).c_str()); }
    std::string ns;
  } drop{ns};
  // Packets of the namespace's own, to its own addresses over lo: the
  // counters of the rules that drop them count.
  const std::string exec = "ip netns exec " + ns + " ";
  for (const std::string command :
       {"ip link set lo up", "ip -6 addr add 2001:db8::5/64 dev lo nodad", "ip -6 route add local 2001:db8:1::/48 dev lo",
        "ip6tables -A INPUT -d 2001:db8::/64 -j DROP", "ip6tables -A OUTPUT -d 2001:db8:1::/48 -j DROP",
        "ip6tables -A FORWARD -d 2001:db8::/32 -j DROP",  // nothing is forwarded: no packets
        "bash -c 'echo x >/dev/udp/2001:db8::5/9; echo x >/dev/udp/2001:db8:1::5/9' 2>/dev/null || true"}) {
    ASSERT_EQ(std::system((exec + command).c_str()), 0) << command;
  }
  Iptables check(1200, TextSource(""),
                 CommandSource(Iptables::kListingTimeout, "ip", {"netns", "exec", ns, "ip6tables", "-nvL", "-t", "filter"}));
  RecordingStream stream;
  vt::Reply reply{0, 7, &stream};
  check.MatchIp6tablesRule(*support::ParseAddress("2001:db8:1::5"), &reply);
  ASSERT_EQ(stream.sent.size(), 1u);
  EXPECT_EQ(stream.sent[0].mod, vt::ModIptablesFilter);
  EXPECT_TRUE(stream.sent[0].detail.starts_with("Chain OUTPUT (policy ACCEPT 0 packets, 0 bytes)\n     pkts bytes"))
      << stream.sent[0].detail;
  EXPECT_NE(stream.sent[0].detail.find("2001:db8:1::/48"), std::string::npos) << stream.sent[0].detail;

  RecordingStream other;
  vt::Reply second{0, 7, &other};
  check.MatchIp6tablesRule(*support::ParseAddress("2001:db8::5"), &second);
  ASSERT_EQ(other.sent.size(), 1u);
  EXPECT_NE(other.sent[0].detail.find("2001:db8::/64"), std::string::npos) << other.sent[0].detail;
}

TEST_F(IptablesTest, AFailedIp6tablesListingIsOneSelfLogErrorAndNothingSent) {
  Iptables check(1200, TextSource(""), FailingSource("ip6tables: exit status 4"));
  RecordingStream stream;
  vt::Reply reply{0, 7, &stream};
  check.MatchIp6tablesRule(*support::ParseAddress("2001:db8::5"), &reply);
  EXPECT_TRUE(stream.sent.empty());
  Iptables garbage(1200, TextSource(""), TextSource("modprobe: FATAL\n"));
  garbage.MatchIp6tablesRule(*support::ParseAddress("2001:db8::5"), &reply);
  EXPECT_TRUE(stream.sent.empty());
  EXPECT_EQ(CapturedSelfLog::Get().Texts(),
            (std::vector<std::string>{"ip6tables: exit status 4\n",
                                      "ip6tables -nvL -t filter printed no chain: modprobe: FATAL\\n\n"}));
}

TEST(SingleIptables, OneInstance) { EXPECT_EQ(&SingleIptables(), &SingleIptables()); }

}  // namespace
}  // namespace check
