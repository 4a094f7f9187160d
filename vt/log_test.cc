/*
 * Checks the daily logs against a fresh temporary directory set as logpath, with a capturing
 * printer installed as the self log. The tests cover where each module's lines land and how they
 * are numbered, including under concurrent writers, and how logs are reopened after rename or
 * removal. They also cover the nil reports after LogClose, deletion by calendar days, and
 * LogSend's 512-byte pieces and date-shape checks. TearDown closes the logs before removing the
 * directory.
 */
#include "vt/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/clock.h"
#include "support/logger.h"
#include "vt/conf.h"

namespace vt {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Local time point of a date and clock time.
TimePoint Local(int y, int mon, int d, int h = 0, int min = 0, int s = 0) {
  struct tm tm = {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = min;
  tm.tm_sec = s;
  // A value of -1 lets mktime decide daylight saving, so the result is the local wall-clock time
  // asked for.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&tm));
}

// This collects every text written to the self log. One LogSend complaint arrives as two texts: a
// location line, then the message.
struct SelfCapture : support::Printer {
  std::vector<std::string> texts;
  void Write(std::string text) override { texts.push_back(std::move(text)); }
};

class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vt_log_test_XXXXXX";
    // mkdtemp fills in the XXXXXX of the writable template and creates the directory.
    dir_ = ::mkdtemp(tmpl);
    // The trailing slash matches the form CfgInit gives logpath.
    dir_ += "/";
    Cfg() = Settings{};
    Cfg().logpath = dir_;
    auto cap = std::make_unique<SelfCapture>();
    self_ = cap.get();
    // SetSelfLog takes ownership. self_ keeps a raw pointer so the tests can read what was
    // captured.
    support::SetSelfLog(std::move(cap));
  }
  void TearDown() override {
    // The logs are closed first, so no open logger is left writing into the directory after it is
    // removed.
    LogClose();
    fs::remove_all(dir_);
  }
  void Touch(const std::string& name, const std::string& content = "") {
    std::ofstream(dir_ + name, std::ios::binary) << content;
  }
  std::string dir_;
  SelfCapture* self_;
};

TEST_F(LogTest, LinesGoToTheLogOfTheModuleLevel) {
  LogInit(Local(2021, 3, 4, 17, 5, 9));
  // The expected files show the routing: this module lands in the error log, the next in the
  // warning log, and ModIptablesFilter in the info log.
  Log(ModConntrackFull, "nf_conntrack_count = %d, nf_conntrack_max = %d", 0, 0);
  Log(ModConntrackNearFull, "%d%% near", 100);
  Log(ModIptablesFilter, "50% literal");  // no args: written unchanged
  // Module 0 maps to no level, so the line is dropped and nothing goes to standard error.
  Log(0, "nowhere");
  testing::internal::CaptureStderr();
  Log(ModCount, "refused");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "mod is error code\n");
  Log(ModBacklogDrop, "second\n");

  std::regex first(R"(   1\. \[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] nf_conntrack_count = 0, nf_conntrack_max = 0)");
  std::string err = ReadFile(dir_ + "error_2021-03-04.log");
  std::istringstream lines(err);
  std::string l;
  std::getline(lines, l);
  EXPECT_TRUE(std::regex_match(l, first)) << l;
  std::getline(lines, l);
  EXPECT_TRUE(l.starts_with("   2. [")) << l;
  EXPECT_TRUE(l.ends_with("] second")) << l;
  // The text's own line feed plus the one LogText appends leaves an empty line.
  EXPECT_TRUE(err.ends_with("second\n\n")) << "a message ending in a line feed leaves an empty line";

  EXPECT_TRUE(ReadFile(dir_ + "warning_2021-03-04.log").ends_with("] 100% near\n"));
  EXPECT_TRUE(ReadFile(dir_ + "info_2021-03-04.log").ends_with("] 50% literal\n"));
}

// Four threads times 2500 lines, plus "last", makes 10001 lines. Any gap or duplicate number would
// fail the starts_with check, and want ends at 10002.
TEST_F(LogTest, NumberingIsDenseUnderConcurrencyAndWidensPast9999) {
  LogInit(Local(2021, 3, 4));
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; t++) {
    writers.emplace_back([] {
      for (int i = 0; i < 2500; i++) Log(ModIfMtu, "mtu %d", i);
    });
  }
  for (auto& w : writers) w.join();
  Log(ModIfMtu, "last");
  std::istringstream in(ReadFile(dir_ + "info_2021-03-04.log"));
  int want = 1;
  for (std::string l; std::getline(in, l); want++) {
    // Padding shrinks as the number grows: 3 spaces below 10, 2 below 100, 1 below 1000, none from
    // 1000 on. 10000 and above are five digits, and the column simply widens.
    std::string prefix = want < 10000 ? std::string(want < 10 ? 3 : want < 100 ? 2 : want < 1000 ? 1 : 0, ' ') : "";
    ASSERT_TRUE(l.starts_with(prefix + std::to_string(want) + ". [")) << l;
  }
  EXPECT_EQ(want, 10002);

  // A new day starts again at 1.
  LogInit(Local(2021, 3, 5));
  Log(ModIfMtu, "next day");
  EXPECT_TRUE(ReadFile(dir_ + "info_2021-03-05.log").starts_with("   1. ["));
}

// Rotation by rename, a removed file and an emptied directory while the day
// runs: within a second the next line goes to a new file at the path,
// numbered from 1 as a new set is, and the 8 MiB limit counts that file.
TEST_F(LogTest, LogsMovedOrRemovedAreOpenedAgainAtTheirPaths) {
  // A fake clock at noon makes the stamps exact: after one second, the new file's first line reads
  // 12:00:01.
  support::FakeClock clock(Local(2021, 3, 4, 12));
  support::SetClock(&clock);
  LogInit(Local(2021, 3, 4));
  const std::string error = dir_ + "error_2021-03-04.log";
  const std::string warning = dir_ + "warning_2021-03-04.log";
  const std::string info = dir_ + "info_2021-03-04.log";
  Log(ModBacklogDrop, "one");
  // 8388609 bytes is one byte past the 8388608 limit, so "dropped" is never written.
  fs::resize_file(error, 8388609);  // past the limit: lines are dropped
  Log(ModBacklogDrop, "dropped");
  Log(ModNoDefaultRoute, "w1");

  fs::rename(error, error + ".1");
  fs::remove(warning);
  // Reopening happens within a second. Advancing the fake clock one second lets the next line find
  // the moved and removed files.
  clock.Advance(std::chrono::seconds(1));
  Log(ModBacklogDrop, "two");
  Log(ModNoDefaultRoute, "w2");
  Log(ModNoDefaultRoute, "w3");
  // The renamed file keeps its size: "two" went to the new file at the path, not the old one.
  EXPECT_EQ(fs::file_size(error + ".1"), 8388609u);
  std::string err = ReadFile(error);
  EXPECT_TRUE(err.starts_with("   1. [2021-03-04 12:00:01] two\n")) << err;
  std::string warn = ReadFile(warning);
  EXPECT_TRUE(warn.starts_with("   1. [")) << warn;
  EXPECT_TRUE(warn.find("w1") == std::string::npos && warn.find("   2. [") != std::string::npos &&
              warn.ends_with("] w3\n"))
      << warn;

  // Removing the directory itself is the hardest case; both logs are still expected back at their
  // paths, numbered from 1.
  fs::remove_all(dir_);
  clock.Advance(std::chrono::seconds(1));
  Log(ModIfMtu, "i1");
  Log(ModBacklogDrop, "three");
  EXPECT_TRUE(ReadFile(info).starts_with("   1. [")) << ReadFile(info);
  EXPECT_TRUE(ReadFile(error).starts_with("   1. [")) << ReadFile(error);
  EXPECT_TRUE(ReadFile(error).ends_with("] three\n"));
  // The fake clock is a local variable, so it is unset before it goes out of scope.
  support::SetClock(nullptr);
}

TEST_F(LogTest, ClosedLogsReportNil) {
  LogInit(Local(2021, 3, 4));
  LogClose();
  testing::internal::CaptureStderr();
  Log(ModNoDefaultRoute, "x");
  Log(ModNoDefaultRoute, "x");
  // The order of the expected lines shows the levels: ModIfDown is an error, ModIfMtu is info.
  Log(ModIfDown, "x");
  Log(ModIfMtu, "x");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "warning log is nil.\nwarning log is nil.\nerror log is nil.\ninfo log is nil.\n");
}

TEST_F(LogTest, DeleteByCalendarDays) {
  for (const char* name : {"error_2021-03-01.log", "info_2021-03-02.log", "x_2020-01-01.log",
                           "a_b_2020-01-01.log", "error_2020-13-01.log", "error_2021-02-29.log",
                           "log", "self.log", "error_2021-03-31.log", "error_2020-01-01.txt",
                           "x_2020\n01-01.log"}) {
    Touch(name);
  }
  Cfg().number_of_days = 30;
  // The cutoff is 30 local days before 2021-03-31 10:00, which is 2021-03-01 10:00. The 03-01
  // midnight is before it and goes; 03-02 stays. "a_b" has two underscores, and "log", "self.log"
  // and the .txt file do not match the name shape, so all are kept.
  LogDelete(Local(2021, 3, 31, 10));
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a_b_2020-01-01.log", "error_2020-01-01.txt",
                                            "error_2020-13-01.log", "error_2021-02-29.log",
                                            "error_2021-03-31.log", "info_2021-03-02.log", "log",
                                            "self.log", "x_2020\n01-01.log"}));
  // The two unreadable dates were reported: location line, then the error
  // and the date piece.
  std::string all;
  for (auto& t : self_->texts) all += t;
  // 2020-13-01 and 2021-02-29 parse as dates of the right shape but are not real dates; they are
  // reported and their files kept.
  EXPECT_NE(all.find("month out of range 2020-13-01"), std::string::npos) << all;
  EXPECT_NE(all.find("day out of range 2021-02-29"), std::string::npos) << all;
  // A name that any program may have given a file reaches it escaped.
  EXPECT_NE(all.find(" 2020\\n01-01\n"), std::string::npos) << all;
  // The raw line feed in the file name never reaches the self log.
  EXPECT_EQ(all.find("2020\n01"), std::string::npos) << all;

  // Zero days: everything dated today or earlier goes.
  Cfg().number_of_days = 0;
  // With zero days the cutoff is now itself, so even today's midnight is before it.
  LogDelete(Local(2021, 3, 31, 10));
  EXPECT_FALSE(fs::exists(dir_ + "error_2021-03-31.log"));
  EXPECT_FALSE(fs::exists(dir_ + "info_2021-03-02.log"));
}

struct LogRecorder : rpcLogStream {
  std::vector<std::string> pieces;
  // Each piece's description is recorded, so the test can check the size of every piece.
  bool Send(const LogResponse& msg) override {
    pieces.push_back(msg.description);
    return false;
  }
};

TEST_F(LogTest, SendInPiecesOf512) {
  std::string content;
  for (int i = 0; content.size() < 1200; i++) content += "line " + std::to_string(i) + " é\n";
  // Exactly 1200 bytes gives pieces of 512, 512 and 176. The multi-byte é shows that the cuts
  // ignore character boundaries.
  content.resize(1200);
  Touch("error_2020-05-05.log", content);
  Touch("info_2020-05-05.log", "");
  struct Row {
    const char* name;
    int32_t level;
    std::string date;
    std::vector<size_t> sizes;
  } rows[] = {
      {"three pieces", 1, "2020-05-05", {512, 512, 176}},
      {"empty file", 4, "2020-05-05", {}},
      {"no such level", 3, "2020-05-05", {}},
      {"level zero", 0, "2020-05-05", {}},
      {"no such date", 2, "2020-05-05", {}},
      {"slash", 1, "../" + fs::path(dir_).parent_path().filename().string() + "/2020-05-05", {}},
      {"nul", 1, std::string("2020-05-05\0/x", 13), {}},
      {"not the shape of a date", 1, "2020-5-05", {}},
      {"letters", 1, "2020-05-0a", {}},
      {"longer", 1, "2020-05-05.", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogRecorder rec;
    LogReply reply{&rec};
    // Level 3 and level 0 map to no log. Level 2 has no file for that date. The slash, NUL,
    // short-month, letter and trailing-dot dates all fail the shape check before any file is
    // opened.
    LogSend(row.level, row.date, reply);
    std::vector<size_t> sizes;
    std::string joined;
    for (auto& p : rec.pieces) {
      sizes.push_back(p.size());
      joined += p;
    }
    EXPECT_EQ(sizes, row.sizes);
    if (!sizes.empty()) {
      // Joined together, the pieces must reproduce the file byte for byte.
      EXPECT_EQ(joined, content);
    }
  }
}

// A file whose name is not a date's shape is never sent, even when it
// exists; and what a caller's date puts in the self log is one short line.
TEST_F(LogTest, DatesOfAnotherShapeSendNothingAndLogOneBoundedLine) {
  Touch("error_2020-05-05.log", "found\n");
  // These files exist, so a date that sends nothing is refused by the shape check, not by a
  // missing file.
  Touch("error_x.log", "found\n");
  Touch("error_2020-05-05 .log", "found\n");
  struct Row {
    const char* name;
    std::string date;
    std::string logged;  // what the self log shows of the date
  } rows[] = {
      {"short", "x", R"("x")"},
      {"trailing space", "2020-05-05 ", R"("2020-05-05 ")"},
      {"a forged self-log line", "2020-05-05\nlog.cc 1:\nforged", R"("2020-05-05\nlog.cc 1:\nforged")"},
      {"huge", std::string(4'000'000, '9'),
       "\"" + std::string(64, '9') + "...\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    self_->texts.clear();
    LogRecorder rec;
    LogReply reply{&rec};
    LogSend(1, row.date, reply);
    EXPECT_TRUE(rec.pieces.empty());
    std::string all;
    for (auto& t : self_->texts) all += t;
    EXPECT_NE(all.find("history date " + row.logged + " is not YYYY-MM-DD"), std::string::npos)
        << all;
    // 4,000,000 digits are cut to 64 plus "...", which keeps the whole report under 400 bytes.
    EXPECT_LT(all.size(), 400u);
    EXPECT_EQ(self_->texts.size(), 2u) << all;  // location line, message
    for (const std::string& t : self_->texts) {
      size_t lf = t.find('\n');
      // An escaped date leaves at most one line feed, at the end of each text, so a forged line
      // cannot start a new self-log entry.
      EXPECT_TRUE(lf == std::string::npos || lf + 1 == t.size()) << t;
    }
  }
}

}  // namespace
}  // namespace vt
