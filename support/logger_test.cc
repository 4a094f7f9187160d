#include "support/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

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
    char tmpl[] = "/tmp/logger_test_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    dir_ += "/";
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    SetSelfLogLevel(2);
  }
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

TEST_F(LoggerTest, DeletedFileReportsOnStdout) {
  auto log = Logger::NewLog(dir_, "gone.log");
  log->SetMaxSize(1000);
  ::unlink((dir_ + "gone.log").c_str());
  testing::internal::CaptureStdout();
  log->Printf("lost");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("No such file or directory"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(dir_ + "gone.log"));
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
