#include "support/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/clock.h"

namespace support {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    SetClock(&clock_);
    char tmpl[] = "/tmp/logger_test_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    dir_ += "/";
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    SetSelfLogLevel(2);
    SetSelfLog(nullptr);
    SetClock(nullptr);
  }
  FakeClock clock_{std::chrono::system_clock::now()};
  std::string dir_;
};

TEST_F(LoggerTest, CreatesDirectoriesAndSizeRule) {
  std::string nested = dir_ + "a/b/";
  auto log = Logger::NewLog(nested, "x.log");
  struct stat st;
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u) << "log directories are writable by the owner only";

  // Limit never set: only an empty file is written to.
  log->Printf("%s", "first");
  log->Printf("second");
  EXPECT_EQ(ReadFile(nested + "x.log"), "first\n");

  // The size test comes before the write: a file grows to at most the
  // limit plus one text, then keeps its contents.
  log->SetMaxSize(10);
  log->Println("abc", 12, "de");  // file is 6 bytes: written
  log->Println("more");           // file is 16 bytes: dropped
  EXPECT_EQ(ReadFile(nested + "x.log"), "first\nabc 12 de\n");

  log->Close();
  log->Printf("after close");
  EXPECT_EQ(ReadFile(nested + "x.log"), "first\nabc 12 de\n");
}

// An operator's hand on the log file while it is open: the next write after
// a second of steady time goes to a file at the path, created if needed, and
// the file moved away gets nothing more.
TEST_F(LoggerTest, FollowsThePathAfterRemovalOrRotation) {
  struct Case {
    const char* name;
    void (*act)(const std::string& dir, const std::string& path);
    const char* moved;  // where the old file went, "" when removed
  };
  const Case cases[] = {
      {"file removed", [](const std::string&, const std::string& p) { ::unlink(p.c_str()); }, ""},
      {"directory emptied and removed",
       [](const std::string& d, const std::string&) { std::filesystem::remove_all(d); }, ""},
      {"renamed, no new file",
       [](const std::string&, const std::string& p) { std::filesystem::rename(p, p + ".1"); },
       ".1"},
      {"renamed, new empty file",
       [](const std::string&, const std::string& p) {
         std::filesystem::rename(p, p + ".1");
         std::ofstream(p).flush();
       },
       ".1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = dir_ + "logs/";
    std::string path = dir + "x.log";
    auto log = Logger::NewLog(dir, "x.log");
    log->SetMaxSize(1000);
    log->Printf("before");
    c.act(dir, path);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    clock_.Advance(std::chrono::seconds(1));
    log->Printf("after");
    log->Printf("and more");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ReadFile(path), "after\nand more\n");
    if (*c.moved) {
      EXPECT_EQ(ReadFile(path + c.moved), "before\n");
    }
    std::filesystem::remove_all(dir);
  }
}

// The path is looked at no more than once a second: until then lines still
// go to the open file; and the size limit is that of the file at the path.
TEST_F(LoggerTest, PathCheckedOnceASecondAndTheLimitCountsTheFileAtThePath) {
  std::string path = dir_ + "x.log";
  auto log = Logger::NewLog(dir_, "x.log");
  log->SetMaxSize(8);
  log->Printf("0123456789");
  log->Printf("over the limit");
  std::filesystem::rename(path, path + ".1");
  clock_.Advance(std::chrono::milliseconds(999));
  log->Printf("same second");
  EXPECT_FALSE(std::filesystem::exists(path));
  clock_.Advance(std::chrono::milliseconds(1));
  log->Printf("new file");
  EXPECT_EQ(ReadFile(path + ".1"), "0123456789\n");
  EXPECT_EQ(ReadFile(path), "new file\n");
}

// A file system that takes part of a line, or none of it (the file size
// limit here; a full disk gives the same short write): the file is cut back
// to whole lines, the failure is told once on standard error, and writing
// goes on where it left off when room comes back.
TEST_F(LoggerTest, AWriteThatDoesNotFitLeavesNoPartOfALine) {
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto limit = [&](rlim_t n) {
    struct rlimit r = saved;
    r.rlim_cur = n;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &r), 0);
  };

  std::string path = dir_ + "x.log";
  auto log = Logger::NewLog(dir_, "x.log");
  log->SetMaxSize(1 << 20);
  log->Printf("0123456789");
  // Standard error into a pipe: the size limit would cut a captured file.
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_NONBLOCK), 0);
  int savedErr = ::dup(STDERR_FILENO);
  ::dup2(pipeFds[1], STDERR_FILENO);
  testing::internal::CaptureStdout();
  limit(16);
  log->Printf("abcdefghij");  // 5 of 11 bytes fit
  log->Printf("klmnopqrst");
  log->Printf("uvwxyz");
  std::string whole = ReadFile(path);
  limit(saved.rlim_cur);
  log->Printf("room again");
  limit(11);
  log->Printf("second failure");
  limit(saved.rlim_cur);
  ::sigaction(SIGXFSZ, &old, nullptr);
  ::dup2(savedErr, STDERR_FILENO);
  ::close(savedErr);
  ::close(pipeFds[1]);
  std::string err(4096, '\0');
  ssize_t got = ::read(pipeFds[0], err.data(), err.size());
  ::close(pipeFds[0]);
  err.resize(got > 0 ? static_cast<size_t>(got) : 0);

  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(whole, "0123456789\n");
  EXPECT_EQ(ReadFile(path), "0123456789\nroom again\n");
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << "one line per failure episode:\n" << err;
  EXPECT_NE(err.find("write " + path), std::string::npos) << err;
}

// A self log whose directory cannot be made again (a file took its name)
// drops its messages with one line on standard error, never a line per
// message on standard output, and comes back once the path can be opened.
TEST_F(LoggerTest, AnUnwritableSelfLogStaysOffStandardOutput) {
  std::string dir = dir_ + "logs/";
  auto owned = Logger::NewLog(dir, "self.log");
  owned->SetMaxSize(1 << 20);
  SetSelfLog(std::move(owned));
  std::filesystem::remove_all(dir);
  std::ofstream(dir_ + "logs").flush();

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; i++) {
    clock_.Advance(std::chrono::seconds(1));
    Errorf("lost %d", i);
    Errorln("lost", i);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

  std::filesystem::remove(dir_ + "logs");
  clock_.Advance(std::chrono::seconds(1));
  Errorf("back");
  EXPECT_NE(ReadFile(dir + "self.log").find(":\nback\n"), std::string::npos);
}

TEST_F(LoggerTest, LevelFunctions) {
  auto owned = Logger::NewLog(dir_, "self.log");
  owned->SetMaxSize(1 << 20);
  SetSelfLog(std::move(owned));
  const std::string path = dir_ + "self.log";

  SetSelfLogLevel(2);
  Debugf("debug %d", 1);
  Debugln("debug");
  Infof("info");
  int line = __LINE__ + 1;
  Warnln("x", 2);
  Errorf("error %s %d", std::string("text"), 7);
  EXPECT_EQ(ReadFile(path), "logger_test.cc " + std::to_string(line) + ":\nx 2\n" +
                                "logger_test.cc " + std::to_string(line + 1) +
                                ":\nerror text 7\n");

  SetSelfLogLevel(5);
  std::string before = ReadFile(path);
  Errorln("hidden");
  Fatalf("fatal returns at level 5");
  Fatalln("and so does this");
  EXPECT_EQ(ReadFile(path), before);

  SetSelfLogLevel(0);
  Debugf("%4d.", 3);
  EXPECT_EQ(ReadFile(path), before + "   3.\n");
}

TEST_F(LoggerTest, FatalEndsWithStatus10) {
  auto owned = Logger::NewLog(dir_, "fatal.log");
  owned->SetMaxSize(1 << 20);
  SetSelfLog(std::move(owned));
  SetSelfLogLevel(4);
  EXPECT_EXIT(Fatalln("boom"), testing::ExitedWithCode(10), "");
  EXPECT_EXIT(Fatalf("boom %d", 2), testing::ExitedWithCode(10), "");
  std::string text = ReadFile(dir_ + "fatal.log");
  EXPECT_NE(text.find(":\nboom\n"), std::string::npos) << text;
  EXPECT_NE(text.find(":\nboom 2\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace support
