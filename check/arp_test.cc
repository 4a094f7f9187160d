/*
 * Tests the ARP listing parsers and the Arp check. Table tests drive HasArpIn and ArpEntries with
 * the same rows so the two parsers must agree, and drive ClassifyArp across threshold boundaries.
 * ArpTest gives each Arp canned threshold and count sources and changes them between Perform
 * calls. It then inspects Findings, the daily logs by level and the captured self log. Real cat
 * runs on a temp dir cover missing threshold files and other cat failures.
 */
#include "check/arp.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "check/testing.h"
#include "support/clock.h"

namespace check {
namespace {

using namespace std::chrono_literals;
using testutil::CannedSource;
using testutil::CapturedSelfLog;
using testutil::CheckTest;
using testutil::DailyLogs;
using testutil::Findings;
using testutil::TempDir;
using FindingList = std::vector<std::pair<uint32_t, std::string>>;

// `arp -n` in a network namespace: two permanent entries, one of them for
// 110.1.0.3, and 10.1.0.3 added with `ip neigh add ... nud incomplete`.
constexpr const char* kListing = R"(Address                  HWtype  HWaddress           Flags Mask            Iface
10.1.0.2                 ether   02:00:0a:01:00:02   CM                    veth0
110.1.0.3                ether   02:00:6e:01:00:03   CM                    veth0
10.1.0.3                         (incomplete)                              veth0
)";

TEST(HasArpIn, ExactAddressResolvedOnly) {
  struct Row {
    const char* name;
    std::string listing;
    const char* address;
    bool want;
  };
  const std::string header =
      "Address                  HWtype  HWaddress           Flags Mask            Iface\n";
  const std::string resolved12 =
      "10.0.0.12                ether   02:00:0a:00:00:0c   C                     eth0\n";
  const std::string incomplete1 =
      "10.0.0.1                         (incomplete)                              eth0\n";
  const std::string resolved1 =
      "10.0.0.1                 ether   02:00:0a:00:00:01   C                     eth1\n";
  const Row rows[] = {
      {"resolved", kListing, "10.1.0.2", true},
      {"incomplete", kListing, "10.1.0.3", false},
      {"no entry", kListing, "10.1.0.4", false},
      {"110.1.0.3 resolved beside an incomplete 10.1.0.3", kListing, "110.1.0.3", true},
      {"110.1.0.2 is not 10.1.0.2", header + "110.1.0.2                ether   02:00:6e:01:00:02   CM   v0\n",
       "10.1.0.2", false},
      {"10.0.0.12 is not 10.0.0.1", header + resolved12, "10.0.0.1", false},
      {"dots are dots", header + "10a0b0c1                 ether   02:00:0a:00:00:01   C    eth0\n",
       "10.0.0.1", false},
      {"two lines, one incomplete", header + resolved1 + incomplete1, "10.0.0.1", false},
      {"two lines, incomplete first", header + incomplete1 + resolved1, "10.0.0.1", false},
      {"empty table prints nothing", "", "10.0.0.1", false},
      {"header only", header, "10.0.0.1", false},
      {"last line without line feed", header + resolved12.substr(0, resolved12.size() - 1), "10.0.0.12",
       true},
      {"an address in another column", header + resolved12, "eth0", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(HasArpIn(row.listing, row.address), row.want);
    EXPECT_EQ(ArpEntries(row.listing).Has(row.address), row.want);
  }
}

// A failed source answers false rather than passing on the error; the same address in the canned
// listing gives the true case.
TEST(HasArp, FailedListingIsNoEntry) {
  EXPECT_FALSE(HasArp("10.1.0.2", FailingSource("signal: killed")));
  EXPECT_TRUE(HasArp("10.1.0.2", TextSource(kListing)));
}

TEST(ClassifyArp, Table) {
  struct Row {
    const char* name;
    int64_t cur;
    std::optional<int64_t> gc1, gc2, gc3;
    std::optional<vt::ModType> mod;
    const char* text;
  };
  // Boundaries are inclusive, so a count equal to a threshold classifies. Other rows show that
  // nullopt thresholds are skipped, that equal thresholds resolve to gc3 and that 0 and -1
  // thresholds are compared as signed values.
  const Row rows[] = {
      {"below gc1", 127, 128, 512, 1024, std::nullopt, ""},
      {"at gc1", 128, 128, 512, 1024, vt::ModArpGcThresh1,
       "Arp table was used 128,net.ipv4.neigh.default.gc_thresh1 = 128"},
      {"at gc2", 512, 128, 512, 1024, vt::ModArpGcThresh2,
       "Arp table was used 512,net.ipv4.neigh.default.gc_thresh2 = 512"},
      {"at gc3", 1024, 128, 512, 1024, vt::ModArpFull,
       "Arp table was used 1024,net.ipv4.neigh.default.gc_thresh3 = 1024"},
      {"above gc3", 5000, 128, 512, 1024, vt::ModArpFull,
       "Arp table was used 5000,net.ipv4.neigh.default.gc_thresh3 = 1024"},
      {"no threshold read", 5000, std::nullopt, std::nullopt, std::nullopt, std::nullopt, ""},
      {"gc3 never read: gc2 classifies", 5000, 128, 512, std::nullopt, vt::ModArpGcThresh2,
       "Arp table was used 5000,net.ipv4.neigh.default.gc_thresh2 = 512"},
      {"only gc1 read", 5000, 128, std::nullopt, std::nullopt, vt::ModArpGcThresh1,
       "Arp table was used 5000,net.ipv4.neigh.default.gc_thresh1 = 128"},
      {"thresholds out of order: gc3 wins", 10, 10, 10, 10, vt::ModArpFull,
       "Arp table was used 10,net.ipv4.neigh.default.gc_thresh3 = 10"},
      {"threshold read as 0 is a threshold", 0, 0, 512, 1024, vt::ModArpGcThresh1,
       "Arp table was used 0,net.ipv4.neigh.default.gc_thresh1 = 0"},
      {"negative threshold, signed compare", 0, -1, 512, 1024, vt::ModArpGcThresh1,
       "Arp table was used 0,net.ipv4.neigh.default.gc_thresh1 = -1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = ClassifyArp(row.cur, row.gc1, row.gc2, row.gc3);
    ASSERT_EQ(got.has_value(), row.mod.has_value());
    if (!got) continue;
    EXPECT_EQ(got->mod, *row.mod);
    EXPECT_EQ(got->text, row.text);
  }
  // A count never read gives nothing, even with every threshold at 0, which any count would meet.
  EXPECT_FALSE(ClassifyArp(std::nullopt, 0, 0, 0)) << "count never read";
}

class ArpTest : public CheckTest {
 protected:
  // Every Arp shares the fixture's canned sources, so a test changes what the next pass reads by
  // calling Set on them.
  std::unique_ptr<Arp> Make(int64_t seconds = 10) {
    return std::make_unique<Arp>(seconds, gc1_.source(), gc2_.source(), gc3_.source(), count_.source());
  }

  DailyLogs logs_;
  // The defaults give thresholds 128, 512 and 1024 and a count of 1, which is the header alone and
  // so zero entries.
  CannedSource gc1_{"128\n"}, gc2_{"512\n"}, gc3_{"1024\n"};
  CannedSource count_{"1\n"};
};

TEST_F(ArpTest, LogsEveryPassWhileTheConditionLasts) {
  auto a = Make();
  // 129 lines less the header is 128, exactly gc_thresh1, so both passes log the same info line.
  count_.Set("129\n");  // header and 128 entries
  a->Perform();
  a->Perform();
  // 1025 lines give 1024 entries, gc_thresh3, which is logged at error level.
  count_.Set("1025\n");
  a->Perform();
  // 100 entries cross no threshold; Findings reflects only the latest pass, so it is now empty.
  count_.Set("101\n");
  a->Perform();

  const std::string at128 = "Arp table was used 128,net.ipv4.neigh.default.gc_thresh1 = 128";
  EXPECT_EQ(logs_.Messages("info"), (std::vector<std::string>{at128, at128}));
  EXPECT_EQ(logs_.Messages("error"),
            (std::vector<std::string>{"Arp table was used 1024,net.ipv4.neigh.default.gc_thresh3 = 1024"}));
  EXPECT_TRUE(Findings(*a).empty()) << "100 entries are below gc_thresh1";
  EXPECT_TRUE(CapturedSelfLog::Get().Texts().empty());

  // 512 entries meet gc_thresh2, giving one warning and a ModArpGcThresh2 finding.
  count_.Set("513\n");
  a->Perform();
  EXPECT_EQ(Findings(*a), (FindingList{{vt::ModArpGcThresh2,
                                        "Arp table was used 512,net.ipv4.neigh.default.gc_thresh2 = 512"}}));
  EXPECT_EQ(logs_.Messages("warning").size(), 1u);
}

TEST_F(ArpTest, ThresholdsNeverReadGiveNoFinding) {
  // A cat that fails: each file is one self-log line a pass.
  for (CannedSource* gc : {&gc1_, &gc2_, &gc3_}) {
    // Each failing threshold writes its error to the self log once per pass (three lines here) and
    // stays unread, so even 2 entries give no finding.
    gc->Set(support::Fail("exit status 1"));
  }
  auto a = Make();
  count_.Set("3\n");
  a->Perform();
  EXPECT_TRUE(Findings(*a).empty());
  EXPECT_TRUE(logs_.Messages("error").empty());
  EXPECT_EQ(CapturedSelfLog::Get().Texts(), (std::vector<std::string>(3, "exit status 1\n")));

  // gc_thresh1 becomes readable: its row alone classifies.
  gc1_.Set("2\n");
  // gc_thresh1 is now 2 and the count of 3 leaves 2 entries, so the gc1 row alone classifies.
  a->Perform();
  EXPECT_EQ(Findings(*a),
            (FindingList{{vt::ModArpGcThresh1, "Arp table was used 2,net.ipv4.neigh.default.gc_thresh1 = 2"}}));
}

// Outside the host's network namespace the threshold files do not exist:
// the real cat says so, the check says it once in the self log, counts no
// failed command and leaves the thresholds out. Any other failure of cat
// (a directory, say) is one.
TEST_F(ArpTest, ThresholdFilesMissingOutsideTheHostsNamespace) {
  TempDir dir;
  const std::string missing = dir.path() + "/gc_thresh";
  // cat runs on files that do not exist in an empty temp dir; the count of 1025 would be full, but
  // with no threshold read there is no finding.
  Arp a(10, ThresholdSource(missing + "1"), ThresholdSource(missing + "2"), ThresholdSource(missing + "3"),
        TextSource("1025\n"));
  a.Perform();
  // A second pass after the interval shows the warning is said once, not once per pass, and that
  // no command failure is counted.
  clock_.Advance(10s);
  a.Perform();
  EXPECT_EQ(a.Stats().commandFailures.load(), 0u);
  EXPECT_TRUE(Findings(a).empty());
  EXPECT_TRUE(logs_.Messages("error").empty());
  EXPECT_EQ(CapturedSelfLog::Get().Texts(),
            (std::vector<std::string>{"no /proc/sys/net/ipv4/neigh/default in this network namespace (only "
                                      "the host's has one): the ARP table's thresholds are not watched\n"}));

  CapturedSelfLog::Get().Clear();
  // A directory as gc1 is a failure other than a missing file and counts one command failure. gc2
  // reads 512 from a real file, 513 lines give 512 entries, and gc2 classifies even though gc3 is
  // missing.
  Arp other(10, ThresholdSource(dir.path()), ThresholdSource(dir.Write("gc2", "512\n")),
            ThresholdSource(missing + "3"), TextSource("513\n"));
  other.Perform();
  EXPECT_EQ(other.Stats().commandFailures.load(), 1u);
  auto texts = CapturedSelfLog::Get().Texts();
  // There are two self-log lines: the directory error, then the missing-namespace warning, which
  // this fresh Arp says once for itself.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "cat " + dir.path() + ": exit status 1: cat: " + dir.path() + ": Is a directory\\n\n");
  EXPECT_EQ(Findings(other), (FindingList{{vt::ModArpGcThresh2,
                                           "Arp table was used 512,net.ipv4.neigh.default.gc_thresh2 = 512"}}));
}

// Before any pass, and after a count that fails, cur has never been stored, so there is no finding
// even though the thresholds can be read.
TEST_F(ArpTest, NothingBeforeTheCountWasRead) {
  auto a = Make();
  EXPECT_TRUE(Findings(*a).empty());
  count_.Set(support::Fail("start bash: No such file or directory"));
  a->Perform();
  EXPECT_TRUE(Findings(*a).empty());
  EXPECT_TRUE(logs_.Messages("error").empty());
}

TEST_F(ArpTest, UnreadableValuesKeepTheirLastGoodValue) {
  auto a = Make();
  count_.Set("1025\n");
  a->Perform();
  const FindingList full = {{vt::ModArpFull, "Arp table was used 1024,net.ipv4.neigh.default.gc_thresh3 = 1024"}};
  EXPECT_EQ(Findings(*a), full);

  CapturedSelfLog::Get().Clear();
  // A garbage count and an unparsable gc3 each write a self-log line and keep their earlier
  // values, so the ModArpFull finding stays.
  count_.Set("garbage\n");
  gc3_.Set("x\n");
  a->Perform();
  EXPECT_EQ(Findings(*a), full);
  EXPECT_EQ(CapturedSelfLog::Get().Texts(),
            (std::vector<std::string>{std::string(kGcThresh3Path) + ": parsing \"x\": invalid syntax x\\n\n",
                                      "\"arp -n | wc -l\" result is not number:  parsing \"garbage\": "
                                      "invalid syntax\n"}));

  CapturedSelfLog::Get().Clear();
  gc3_.Set("1024\n");
  // A killed count command likewise keeps the last count, and gc3 reads 1024 again.
  count_.Set(support::Fail("signal: killed"));
  a->Perform();
  EXPECT_EQ(Findings(*a), full);
  EXPECT_EQ(CapturedSelfLog::Get().Texts(), (std::vector<std::string>{"signal: killed\n"}));
}

TEST_F(ArpTest, EmptyTableCountsNoEntries) {
  // arp -n prints nothing at all for an empty table, so wc -l says 0.
  gc1_.Set("0\n");
  auto a = Make();
  count_.Set("0\n");
  // The count of 0 stays 0 rather than becoming -1, and with gc_thresh1 at 0 the inclusive compare
  // still classifies.
  a->Perform();
  EXPECT_EQ(Findings(*a),
            (FindingList{{vt::ModArpGcThresh1, "Arp table was used 0,net.ipv4.neigh.default.gc_thresh1 = 0"}}));
}

// The midnight rollover calls Init and must not wait on cat: the next pass
// reads the thresholds, as every pass does.
TEST_F(ArpTest, InitRunsNoTool) {
  auto a = Make();
  a->Init();
  // Init calls no source; the first Perform after it reads gc3 exactly once and classifies with
  // it.
  EXPECT_EQ(gc1_.Calls() + gc2_.Calls() + gc3_.Calls() + count_.Calls(), 0);
  count_.Set("1025\n");
  a->Perform();
  EXPECT_EQ(gc3_.Calls(), 1);
  EXPECT_EQ(Findings(*a),
            (FindingList{{vt::ModArpFull, "Arp table was used 1024,net.ipv4.neigh.default.gc_thresh3 = 1024"}}));
}

// The interval runs from the end of Perform: 10 s less 1 ns still sleeps, and the full 10 s wakes
// the check.
TEST_F(ArpTest, IntervalCountsFromTheEndOfTheLastPass) {
  auto a = Make();
  EXPECT_FALSE(a->IsSleep());
  a->Perform();
  EXPECT_TRUE(a->IsSleep());
  clock_.Advance(10s - 1ns);
  EXPECT_TRUE(a->IsSleep());
  clock_.Advance(1ns);
  EXPECT_FALSE(a->IsSleep());
}

// Two threads run passes with counts of 1, 601 and 1201 lines (0, 600 and 1200 entries) while two
// others read Findings with no lock. Findings never holds more than one entry, since ClassifyArp
// returns at most one.
TEST_F(ArpTest, OverlappingPassesAndChecks) {
  auto a = Make();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) {
        if (t % 2 == 0) {
          count_.Set(std::to_string(1 + (i % 3) * 600) + "\n");
          a->Perform();
        } else {
          auto found = Findings(*a);
          ASSERT_LE(found.size(), 1u);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace check
