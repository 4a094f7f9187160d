// Start-up: the configuration file, the log directories and the removal of
// expired daily logs.
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string_view>

#include "tests/harness.h"

namespace e2e {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// True for digits at every '9' of shape and the same byte elsewhere.
bool HasShape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); i++) {
    bool ok = shape[i] == '9' ? text[i] >= '0' && text[i] <= '9' : text[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// Number of daily logs (error_DATE.log and the like) in dir.
int DailyLogCount(const std::string& dir) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    for (std::string_view prefix : {"error_", "warning_", "info_"}) {
      n += name.starts_with(prefix) && HasShape(name.substr(prefix.size()), "9999-99-99.log");
    }
  }
  return n;
}

// The message of a line of the standard logger, "vantorel: HH:MM:SS message";
// nullopt for a line of another form.
std::optional<std::string> StdMessage(const std::string& line) {
  const std::string_view prefix = "vantorel: 99:99:99 ";
  if (line.size() < prefix.size() || !HasShape(line.substr(0, prefix.size()), prefix)) {
    return std::nullopt;
  }
  return line.substr(prefix.size());
}

TEST(Startup, ConfigurationThatCannotBeReadEndsStartWithStatus1) {
  struct Case {
    const char* name;
    std::optional<std::string> config;
    std::string message;  // the one line on standard error
    bool withErrorText;   // message is followed by the system's error text
  };
  const Case cases[] = {
      {"missing", std::nullopt, " get conf info error:", true},
      {"over 5 MiB", std::string(5242881, '#'), "sysctlDefault size exceed limit", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon d;
    DaemonOptions o;
    o.config = c.config;
    ASSERT_TRUE(d.Spawn(o));
    EXPECT_EQ(d.Wait(), 1);
    std::vector<std::string> lines = Lines(d.Stderr());
    ASSERT_EQ(lines.size(), 1u) << d.Stderr();
    std::optional<std::string> message = StdMessage(lines[0]);
    ASSERT_TRUE(message) << lines[0];
    if (c.withErrorText) {
      EXPECT_TRUE(message->starts_with(c.message)) << lines[0];
      EXPECT_GT(message->size(), c.message.size()) << lines[0];
    } else {
      EXPECT_EQ(*message, c.message);
    }
    EXPECT_FALSE(std::filesystem::exists(d.SocketPath()));
  }
}

TEST(Startup, EmptyConfigurationGivesThirteenComplaintsAndDefaults) {
  Daemon d;
  DaemonOptions o;
  o.config = "";
  ASSERT_TRUE(d.Start(o));
  EXPECT_TRUE(RpFilter(d.NewChannel()).status.ok());

  std::vector<std::string> lines = Lines(d.Stderr());
  ASSERT_EQ(lines.size(), 13u) << d.Stderr();
  for (size_t i = 0; i < lines.size(); i++) {
    SCOPED_TRACE(lines[i]);
    // "logpath" first, then the twelve numbers, each missing (empty value).
    EXPECT_EQ(StdMessage(lines[i]),
              i == 0 ? "logpath can't parse the string type" : " can't parse the UInt type.");
  }
  // The default "logpath": today's logs in /var/log/vantorel/.
  EXPECT_EQ(DailyLogCount(d.LogDir()), 3);
}

TEST(Startup, LogDirectoriesAreCreatedWritableByTheOwnerOnly) {
  Daemon d;
  DaemonOptions o;
  o.config = QuietConfig({{"logpath", "/var/log/vantorel/days"}});
  ASSERT_TRUE(d.Start(o));
  for (const std::string& dir : {d.LogDir(), d.LogDir() + "/days"}) {
    SCOPED_TRACE(dir);
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0700, 0700u) << std::oct << (st.st_mode & 07777);
    EXPECT_EQ(st.st_mode & 0022, 0u) << std::oct << (st.st_mode & 07777);
  }
  EXPECT_TRUE(std::filesystem::exists(d.LogDir() + "/self.log"));
  EXPECT_EQ(DailyLogCount(d.LogDir() + "/days"), 3);
}

// With 30 days kept at 10:00 on 31 March, files dated 1 March go and those
// dated 2 March stay; only names of the form piece_date.log qualify.
TEST(Startup, ExpiredDailyLogsAreRemovedAtStart) {
  struct Case {
    const char* name;
    bool kept;
  };
  const Case cases[] = {
      {"error_2021-03-01.log", false},  // 30 calendar days back
      {"warning_2021-03-02.log", true},
      {"x_2020-01-01.log", false},     // any first piece
      {"error_2021-03-31.log", true},  // today's
      {"info_2021-04-01.log", true},   // a day ahead
      {"a_b_2020-01-01.log", true},    // three pieces
      {"error_2020-13-01.log", true},  // no date: reported
      {"log", true},
      {"error_2020-01-01.txt", true},
      {"error2020-01-01.log", true},
  };
  Daemon d;
  std::filesystem::create_directory(d.LogDir());
  for (const Case& c : cases) WriteFile(d.LogDir() + "/" + c.name, "old\n");
  DaemonOptions o;
  o.config = QuietConfig({{"number_of_days", "30"}});
  o.fakeTime = "@2021-03-31 10:00:00";
  ASSERT_TRUE(d.Start(o));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::filesystem::exists(d.LogDir() + "/" + c.name), c.kept);
  }
  // Today's log is opened for appending, not replaced.
  EXPECT_EQ(d.DailyLog("error_2021-03-31.log"), "old\n");
  // The name that is no date is reported with its date piece.
  EXPECT_NE(d.SelfLog().find("2020-13-01"), std::string::npos) << d.SelfLog();
}

}  // namespace
}  // namespace e2e
