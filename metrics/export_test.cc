#include "metrics/export.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/clock.h"
#include "support/format.h"
#include "support/quote.h"

namespace metrics {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(RenderMetrics, FamiliesSeriesAndEscaping) {
  MetricsSnapshot s;
  s.version = "1.2.3";
  s.findings[vt::ModIfDown] = 3;
  s.findings[vt::ModSysctlChanged] = 1;
  s.checks = {
      {"route", 1780000003500000000, 250000000, 2, 1800},
      {"tc", 0, 0, 0, 0},  // switched off: never completed a pass
      {"odd \"quoted\" back\\slash\nnewline", 1780000000000000000, 0, 0, 10},
  };
  std::string text = RenderMetrics(s);
  auto lines = SplitLines(text);

  for (const char* name :
       {"vantorel_findings", "vantorel_check_interval_seconds",
        "vantorel_check_last_run_timestamp_seconds",
        "vantorel_check_duration_seconds", "vantorel_build_info"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(Has(lines, std::string("# TYPE ") + name + " gauge"));
    EXPECT_TRUE(text.find(std::string("# HELP ") + name + " ") != std::string::npos);
  }
  EXPECT_TRUE(Has(lines, "# TYPE vantorel_command_failures_total counter"));
  EXPECT_TRUE(text.find("# HELP vantorel_command_failures_total ") != std::string::npos);

  EXPECT_TRUE(Has(lines, R"(vantorel_findings{module="ModIfDown",level="error"} 3)"));
  EXPECT_TRUE(Has(lines, R"(vantorel_findings{module="ModSysctlChanged",level="info"} 1)"));
  EXPECT_TRUE(Has(lines, R"(vantorel_findings{module="ModTcpTwRecycle",level="warning"} 0)"));
  EXPECT_TRUE(Has(lines, R"(vantorel_check_last_run_timestamp_seconds{check="route"} 1780000003.5)"));
  EXPECT_TRUE(Has(lines, R"(vantorel_check_duration_seconds{check="route"} 0.25)"));
  EXPECT_TRUE(Has(lines, R"(vantorel_command_failures_total{check="route"} 2)"));
  EXPECT_TRUE(Has(lines, R"(vantorel_command_failures_total{check="tc"} 0)"));
  EXPECT_TRUE(Has(lines, R"(vantorel_check_interval_seconds{check="route"} 1800)"));
  EXPECT_TRUE(Has(lines, R"(vantorel_check_interval_seconds{check="tc"} 0)"));
  EXPECT_TRUE(Has(lines, R"(vantorel_build_info{version="1.2.3"} 1)"));
  EXPECT_TRUE(Has(lines,
                  R"(vantorel_check_last_run_timestamp_seconds{check="odd \"quoted\" back\\slash\nnewline"} 1780000000)"))
      << text;
  for (const std::string& l : lines) {
    EXPECT_FALSE(l.starts_with(R"(vantorel_check_last_run_timestamp_seconds{check="tc"})") ||
                 l.starts_with(R"(vantorel_check_duration_seconds{check="tc"})"))
        << "a check without a completed pass has no last run: " << l;
  }

  // One series per module of the table, and every sample line is a name
  // with labels and a value: no third field, so no timestamp.
  int findings = 0;
  for (const std::string& l : lines) {
    if (l.starts_with("#")) continue;
    if (l.starts_with("vantorel_findings{")) findings++;
    std::string afterLabels = l.substr(l.rfind('}') + 1);
    EXPECT_EQ(std::count(afterLabels.begin(), afterLabels.end(), ' '), 1) << l;
  }
  EXPECT_EQ(findings, static_cast<int>(vt::ModCount) - 2);  // not 0, not the unused 38
}

// The kernel's drops: a counter series per reason seen, and no family at
// all while the drop counter is off.
TEST(RenderMetrics, KernelDrops) {
  MetricsSnapshot s;
  s.version = "1";
  EXPECT_EQ(RenderMetrics(s).find("vantorel_kernel_drops_total"), std::string::npos);
  s.kernelDrops = {{"NETFILTER_DROP", 25}, {"NEIGH_FAILED", 1}};
  auto lines = SplitLines(RenderMetrics(s));
  EXPECT_TRUE(Has(lines, "# TYPE vantorel_kernel_drops_total counter"));
  EXPECT_TRUE(Has(lines, R"(vantorel_kernel_drops_total{reason="NETFILTER_DROP"} 25)"));
  EXPECT_TRUE(Has(lines, R"(vantorel_kernel_drops_total{reason="NEIGH_FAILED"} 1)"));
}

// The watched paths: a series per target a round probed, failures by
// cause, no family at all while the watch is off, and each path down
// counted among the findings as Check reports it.
TEST(RenderMetrics, WatchedPaths) {
  MetricsSnapshot s;
  s.version = "1";
  const std::string off = RenderMetrics(s);
  EXPECT_EQ(off.find("vantorel_path_"), std::string::npos);

  watch::PathSample up{"10.9.0.2", true, 0.0015, 0, 12, {{"NEIGH_FAILED", 2}}};
  watch::PathSample down{"2001:db8::7", false, 0, 1700000000, 3, {{"not_sent", 2}, {"nftables", 1}}};
  AddPaths(s, {up, down});
  EXPECT_EQ(s.findings[vt::ModPathDown], 1u);
  auto lines = SplitLines(RenderMetrics(s));
  for (const char* line : {
           "# TYPE vantorel_path_up gauge",
           "# TYPE vantorel_path_rtt_seconds gauge",
           "# TYPE vantorel_path_down_since_seconds gauge",
           "# TYPE vantorel_path_probes_total counter",
           "# TYPE vantorel_path_failures_total counter",
           R"(vantorel_path_up{target="10.9.0.2"} 1)",
           R"(vantorel_path_up{target="2001:db8::7"} 0)",
           R"(vantorel_path_rtt_seconds{target="10.9.0.2"} 0.0015)",
           R"(vantorel_path_down_since_seconds{target="10.9.0.2"} 0)",
           R"(vantorel_path_down_since_seconds{target="2001:db8::7"} 1700000000)",
           R"(vantorel_path_probes_total{target="10.9.0.2"} 12)",
           R"(vantorel_path_probes_total{target="2001:db8::7"} 3)",
           R"(vantorel_path_failures_total{target="10.9.0.2",cause="NEIGH_FAILED"} 2)",
           R"(vantorel_path_failures_total{target="2001:db8::7",cause="nftables"} 1)",
           R"(vantorel_path_failures_total{target="2001:db8::7",cause="not_sent"} 2)",
           R"(vantorel_findings{module="ModPathDown",level="error"} 1)",
       }) {
    EXPECT_TRUE(Has(lines, line)) << line;
  }
  // A path that never answered has no round trip to show.
  for (const std::string& l : lines) EXPECT_FALSE(l.starts_with(R"(vantorel_path_rtt_seconds{target="2001:db8::7"})"));
}

// A check that has published what its passes found; its Check must never
// be called by the export.
class PublishedCheck final : public check::Handler {
 public:
  void Check(vt::Reply&) override { ADD_FAILURE() << "the export ran a Check"; }
  void Init() override {}
  bool IsSleep() override { return false; }
  void Perform() override {}
};

// The findings the checks published are summed by module; each check's
// figures are read as they are; nothing is run.
TEST(CollectMetrics, ReadsWhatThePassesPublished) {
  PublishedCheck a, b;
  a.Stats().Publish([] {
    check::FindingCounts c{};
    c[vt::ModIfDown] = 2;
    c[vt::ModIfMtu] = 1;
    return c;
  });
  b.Stats().Publish([] {
    check::FindingCounts c{};
    c[vt::ModIfDown] = 1;
    c[vt::ModTcpTwRecycle] = 1;
    return c;
  });
  b.Stats().interval = 600;
  b.Stats().lastEnd = 42;
  b.Stats().duration = 7;
  b.Stats().commandFailures = 10;
  check::Handler* handlers[] = {&a, &b};
  std::string_view names[] = {"interface", "sysctl"};
  MetricsSnapshot s = CollectMetrics(handlers, names);

  std::array<uint64_t, vt::ModCount> want{};
  want[vt::ModIfDown] = 3;
  want[vt::ModIfMtu] = 1;
  want[vt::ModTcpTwRecycle] = 1;
  EXPECT_EQ(s.findings, want);
  ASSERT_EQ(s.checks.size(), 2u);
  EXPECT_EQ(s.checks[0].name, "interface");
  EXPECT_EQ(s.checks[0].interval, 0);
  EXPECT_EQ(s.checks[0].lastEnd, 0);
  EXPECT_EQ(s.checks[1].name, "sysctl");
  EXPECT_EQ(s.checks[1].interval, 600);
  EXPECT_EQ(s.checks[1].lastEnd, 42);
  EXPECT_EQ(s.checks[1].duration, 7);
  EXPECT_EQ(s.checks[1].commandFailures, 10u);
  EXPECT_FALSE(s.version.empty());
}

TEST(CheckTextfilePath, GoodAndBadValues) {
  struct Row {
    const char* name;
    std::string path;
    bool good;
  } rows[] = {
      {"the default", "/var/lib/prometheus/node-exporter/vantorel.prom", true},
      {"a directory that does not exist yet", "/nonexistent/dir/v.prom", true},
      {"relative", "node-exporter/vantorel.prom", false},
      {"not read by the collector", "/var/lib/prometheus/node-exporter/vantorel.txt", false},
      {"suffix alone", "/var/lib/prometheus/node-exporter/.prom", false},
      {"a directory", "/", false},
      {"ends in a slash", "/var/lib/prometheus/node-exporter/", false},
      {"a .. component", "/var/lib/prometheus/../node-exporter/v.prom", false},
      {"a . component", "/var/lib/./prometheus/v.prom", false},
      {"dots inside a name", "/var/lib/prometheus/..node-exporter./v.prom", true},
  };
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "metrics_test_dir.prom";
  std::filesystem::create_directories(dir);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(CheckTextfilePath(row.path).has_value(), row.good);
  }
  auto existing = CheckTextfilePath(dir.string());
  ASSERT_FALSE(existing.has_value());
  EXPECT_NE(existing.error().message.find("is a directory"), std::string::npos);
  std::filesystem::remove(dir);

  // The setting comes from a file: it reaches the self log quoted and cut.
  std::string hostile = "\x1b[2J" + std::string(3000, 'a') + "\xff.txt";
  auto refused = CheckTextfilePath(hostile);
  ASSERT_FALSE(refused.has_value());
  EXPECT_LT(refused.error().message.size(), 600u);
  EXPECT_EQ(refused.error().message.find('\x1b'), std::string::npos);
  EXPECT_NE(refused.error().message.find("\\x1b[2J"), std::string::npos) << refused.error().message;
}

// A refused directory is named as the textfile directory in the self log;
// any other failure reads as the replace words it.
TEST(TextfileFailureText, RefusalsNameTheExport) {
  std::string pattern = (std::filesystem::temp_directory_path() / "export_test.XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string dir = pattern;
  std::filesystem::create_directory_symlink(dir, dir + "/link");
  std::filesystem::create_directory(dir + "/open");
  std::filesystem::permissions(dir + "/open", std::filesystem::perms::all);
  const auto quoted = [](const std::string& s) { return support::QuoteOutside(s, 256); };

  const std::string viaLink = dir + "/link/v.prom";
  auto followed = support::ReplaceFile(viaLink, "a 1\n");
  ASSERT_FALSE(followed);
  EXPECT_EQ(TextfileFailureText(followed.error(), viaLink),
            "textfile directory " + quoted(dir + "/link") + ": " + quoted(dir + "/link") +
                " is a symbolic link, which the export does not follow; nothing is written");

  const std::string inOpen = dir + "/open/v.prom";
  auto open = support::ReplaceFile(inOpen, "a 1\n");
  ASSERT_FALSE(open);
  EXPECT_EQ(TextfileFailureText(open.error(), inOpen),
            support::Format("textfile directory %s (owner %d, mode 0777) may be written to by someone other "
                            "than root; nothing is written there",
                            quoted(dir + "/open"), static_cast<int64_t>(::geteuid())));

  const std::string missing = dir + "/missing/v.prom";
  auto absent = support::ReplaceFile(missing, "a 1\n");
  ASSERT_FALSE(absent);
  EXPECT_EQ(TextfileFailureText(absent.error(), missing),
            "open " + quoted(dir + "/missing") + ": No such file or directory");
  std::filesystem::remove_all(dir);
}

// The coalescer on a fake clock: a burst is one write after the settling
// delay; Notifies while that write waits or runs give exactly one more, a
// second after the first began, which sees the last state; no Notify, no
// write.
TEST(Coalescer, BurstsBecomeOneWriteAndTheLastStateIsWritten) {
  support::FakeClock clock(std::chrono::system_clock::from_time_t(1780000000));
  support::SetClock(&clock);
  std::atomic<int> state{0};
  std::mutex mu;
  std::vector<std::pair<int, support::SteadyPoint>> writes;  // guarded by mu
  auto writeCount = [&] {
    std::lock_guard lock(mu);
    return writes.size();
  };
  {
    Coalescer c([&] {
      std::lock_guard lock(mu);
      writes.emplace_back(state.load(), clock.SteadyNow());
    });
    support::SteadyPoint start = clock.SteadyNow();
    for (int i = 1; i <= 100; i++) {
      state = i;
      c.Notify();
    }
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(writeCount(), 0u);
    clock.Advance(Coalescer::kSettle);
    for (int i = 0; i < 1000 && writeCount() < 1; i++) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(writeCount(), 1u);

    // The next burst waits for the rest of the second.
    for (int i = 101; i <= 200; i++) {
      state = i;
      c.Notify();
    }
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(Coalescer::kMinGap - 1ns);
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(writeCount(), 1u);
    clock.Advance(1ns);
    for (int i = 0; i < 1000 && writeCount() < 2; i++) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(writeCount(), 2u);

    // Quiet: time passes, nothing is written.
    clock.Advance(10s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(clock.Sleepers(), 0u);
    EXPECT_EQ(writeCount(), 2u);

    std::lock_guard lock(mu);
    EXPECT_EQ(writes[0], std::make_pair(100, start + Coalescer::kSettle));
    EXPECT_EQ(writes[1], std::make_pair(200, start + Coalescer::kSettle + Coalescer::kMinGap));
  }
  support::SetClock(nullptr);
}

}  // namespace
}  // namespace metrics
