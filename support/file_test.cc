/*
 * Tests ReadFile on files written into a fresh temporary directory, on a /proc file, and on a
 * missing path and a directory. SetUp makes the directory, Write puts one named file in it, and
 * TearDown removes the whole tree, so each test starts with an empty directory.
 */
#include "support/file.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace support {
namespace {

class ReadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the trailing X's in place and creates the directory, so the template must
    // be a writable array.
    char tmpl[] = "/tmp/file_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before any ReadFile call opens it.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string dir_;
};

// Sizes around the reader's 64 KiB steps, and bytes text functions stop at.
TEST_F(ReadFileTest, WholeFileByteForByte) {
  const std::string rows[] = {
      "",
      std::string("a\0b\n", 4),
      std::string(64 * 1024, 'x'),
      std::string(64 * 1024 + 1, 'y'),
      std::string(3 * 64 * 1024 - 7, 'z'),
  };
  int i = 0;
  // Each row gets its own name (f0, f1, ...), so no row reads text left by another.
  for (const std::string& want : rows) {
    SCOPED_TRACE(want.size());
    auto got = ReadFile(Write("f" + std::to_string(i++), want));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, want);
  }
}

// A /proc file says its size is 0 and is read to its end all the same.
TEST_F(ReadFileTest, ProcFile) {
  auto got = ReadFile("/proc/self/status");
  ASSERT_TRUE(got) << got.error();
  EXPECT_NE(got->find("Name:\t"), std::string::npos);
  EXPECT_EQ(got->back(), '\n');
}

TEST_F(ReadFileTest, ErrorsNameTheStepAndPath) {
  auto missing = ReadFile(dir_ + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "open " + dir_ + "/none: No such file or directory");
  EXPECT_EQ(missing.error().kind, ErrorKind::kSystem);
  EXPECT_EQ(missing.error().errnum, ENOENT);

  auto dir = ReadFile(dir_);
  ASSERT_FALSE(dir);
  // Opening a directory read-only succeeds, so the failure comes from read with EISDIR, and the
  // message names the read step.
  EXPECT_EQ(dir.error().message, "read " + dir_ + ": Is a directory");
  EXPECT_EQ(dir.error().errnum, EISDIR);
}

}  // namespace
}  // namespace support
