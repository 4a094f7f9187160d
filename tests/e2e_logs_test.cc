// Log files under an operator's hands while the real daemon runs: a cleaned
// log directory and rename-style rotation. The next line after about a
// second goes to a file at the usual path, the moved-away file stops
// growing, and nothing of it turns into output on standard output.
#include <filesystem>
#include <thread>

#include "tests/e2e_checks.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// The daily warning log the daemon writes today (TZ=UTC), found by name.
std::string WarningLog(const Daemon& d) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(d.LogDir(), ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with("warning_") && name.ends_with(".log")) return e.path().string();
  }
  return "";
}

class LogsTest : public testing::Test {
 protected:
  void SetUp() override {
    FakeCat cat(d_.Root());
    cat.Set("9", "10");  // conntrack nearly full: a warning on every Check
    DaemonOptions o;
    // Runs an hour apart: only the start-up pass and the calls log.
    o.config = QuietConfig({{"nf_conntrack", "3600"}});
    o.fakeBinDir = cat.Dir();
    o.env = {{"TZ", "UTC"}};
    ASSERT_TRUE(d_.Start(o));
    ch_ = d_.NewChannel();
  }

  // A warning finding through Check, and a self-log line through a history
  // request for a day that has no log.
  void LogBoth(const char* missingDate) {
    CheckResult r = CallCheck(ch_, 7);
    ASSERT_TRUE(r.status.ok()) << r.status.error_message();
    HistoryResult h = CheckHistoryLog(ch_, 2, missingDate);
    ASSERT_TRUE(h.status.ok()) << h.status.error_message();
  }

  Daemon d_;
  std::shared_ptr<grpc::Channel> ch_;
};

TEST_F(LogsTest, AnEmptiedLogDirectoryIsMadeAgain) {
  ASSERT_NO_FATAL_FAILURE(LogBoth("2000-01-01"));
  std::string warning = WarningLog(d_);
  ASSERT_NE(warning, "");
  ASSERT_TRUE(WaitUntil([&] { return Lines(ReadFile(warning)) >= 1; }, 5s));

  fs::remove_all(d_.LogDir());
  std::this_thread::sleep_for(1100ms);
  ASSERT_NO_FATAL_FAILURE(LogBoth("2000-01-02"));

  std::string text = ReadFile(warning);
  EXPECT_EQ(Lines(text), 1u) << text;
  EXPECT_TRUE(text.starts_with("   1. [")) << text;
  EXPECT_NE(text.find(ConntrackText(9, 10)), std::string::npos) << text;
  std::string self = d_.SelfLog();
  EXPECT_NE(self.find("2000-01-02"), std::string::npos) << "self.log did not come back:\n" << self;
  EXPECT_EQ(self.find("2000-01-01"), std::string::npos) << self;
  EXPECT_EQ(d_.Stdout(), "");
}

TEST_F(LogsTest, RenameRotationMovesLinesToTheNewFile) {
  ASSERT_NO_FATAL_FAILURE(LogBoth("2000-01-01"));
  std::string warning = WarningLog(d_);
  ASSERT_NE(warning, "");
  ASSERT_TRUE(WaitUntil([&] { return Lines(ReadFile(warning)) >= 1; }, 5s));
  const std::string self = d_.LogDir() + "/self.log";

  // logrotate's default: rename, then a new empty file for the warning log;
  // the self log is only renamed (no "create").
  fs::rename(warning, warning + ".1");
  WriteFile(warning, "");
  fs::rename(self, self + ".1");
  std::string oldWarning = ReadFile(warning + ".1");
  std::string oldSelf = ReadFile(self + ".1");
  std::this_thread::sleep_for(1100ms);
  ASSERT_NO_FATAL_FAILURE(LogBoth("2000-01-02"));
  ASSERT_NO_FATAL_FAILURE(LogBoth("2000-01-03"));

  std::string text = ReadFile(warning);
  EXPECT_EQ(Lines(text), 2u) << text;
  EXPECT_TRUE(text.starts_with("   1. [")) << text;
  EXPECT_EQ(ReadFile(warning + ".1"), oldWarning);
  EXPECT_EQ(ReadFile(self + ".1"), oldSelf);
  std::string now = ReadFile(self);
  EXPECT_NE(now.find("2000-01-02"), std::string::npos) << now;
  EXPECT_NE(now.find("2000-01-03"), std::string::npos) << now;
  EXPECT_EQ(d_.Stdout(), "");
}

}  // namespace
}  // namespace e2e
