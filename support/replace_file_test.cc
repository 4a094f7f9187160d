#include "support/replace_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/file.h"

namespace support {
namespace {

class ReplaceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "replace_file_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  static void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
  }
  static std::string Read(const std::string& path) { return ReadFile(path).value_or("<unreadable>"); }

  std::string dir_;
};

// Each write replaces the whole file, readable by node_exporter's user,
// and leaves nothing else in the directory; a failed one leaves the old
// file and no temporary one.
TEST_F(ReplaceFileTest, ReplacesWholeAndLeavesNothingElse) {
  std::string path = dir_ + "/vantorel.prom";
  ASSERT_TRUE(ReplaceFile(path, "a 1\nb 2\n").has_value());
  ASSERT_TRUE(ReplaceFile(path, "a 3\n").has_value());
  EXPECT_EQ(Read(path), "a 3\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(Entries(), std::vector<std::string>{"vantorel.prom"});

  // Renaming a file over a directory fails after the temporary file was
  // written: it must not stay behind.
  std::filesystem::create_directory(dir_ + "/taken.prom");
  EXPECT_FALSE(ReplaceFile(dir_ + "/taken.prom", "a 4\n").has_value());
  EXPECT_FALSE(ReplaceFile(dir_ + "/missing/v.prom", "a 4\n").has_value());
  EXPECT_EQ(Entries(), (std::vector<std::string>{"taken.prom", "vantorel.prom"}));
  EXPECT_EQ(Read(path), "a 3\n");
}

// Root may write only where no one else can swap or pre-empt the file: the
// directory is reached without following a link, and must be root's and
// writable by root alone. Nothing is written through a refused path, and
// the failure says which step refused it.
TEST_F(ReplaceFileTest, RefusesADirectoryOthersControl) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own and give away directories";
  auto mkdir = [&](const std::string& name, mode_t mode, uid_t owner = 0) {
    std::string p = dir_ + "/" + name;
    EXPECT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    EXPECT_EQ(::chown(p.c_str(), owner, 0), 0);
  };
  mkdir("rootonly", 0700);
  std::filesystem::create_directory_symlink(dir_ + "/rootonly", dir_ + "/link");
  std::filesystem::create_directory_symlink(dir_, dir_ + "/parentlink");
  mkdir("open", 0777);
  mkdir("group", 0775);
  mkdir("sticky", 01777);
  mkdir("theirs", 0755, 65534);
  WriteFile(dir_ + "/file", "");
  // Debian's layout: /var/lib/prometheus is the prometheus user's, the
  // collector's directory in it root's.
  mkdir("prometheus", 0755, 65534);
  mkdir("prometheus/node-exporter", 0755);

  struct Row {
    const char* name;
    std::string dir;
    std::optional<ReplaceStep> step;  // nullopt for a write that succeeds
    int err;
  } rows[] = {
      {"the directory is a link to a root-only one", "link", ReplaceStep::kFollow, 0},
      {"a parent is a link", "parentlink/rootonly", ReplaceStep::kFollow, 0},
      {"writable by everyone", "open", ReplaceStep::kTrust, 0},
      {"writable by its group", "group", ReplaceStep::kTrust, 0},
      {"sticky and writable by everyone", "sticky", ReplaceStep::kTrust, 0},
      {"another user's", "theirs", ReplaceStep::kTrust, 0},
      {"a file on the way", "file/x", ReplaceStep::kOpen, ENOTDIR},
      {"missing", "missing", ReplaceStep::kOpen, ENOENT},
      {"root's, in a parent of another user's", "prometheus/node-exporter", std::nullopt, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string path = dir_ + "/" + row.dir + "/vantorel.prom";
    auto written = ReplaceFile(path, "a 1\n");
    if (!row.step) {
      EXPECT_TRUE(written.has_value()) << written.error().error.message;
      EXPECT_EQ(Read(path), "a 1\n");
      continue;
    }
    ASSERT_FALSE(written.has_value());
    const Error& e = written.error().error;
    EXPECT_EQ(written.error().step, *row.step) << e.message;
    EXPECT_EQ(e.errnum, row.err) << e.message;
    EXPECT_NE(e.message.find(dir_), std::string::npos) << e.message;
    if (*row.step == ReplaceStep::kFollow) {
      EXPECT_EQ(written.error().link, dir_ + "/" + row.dir.substr(0, row.dir.find('/')));
    }
  }
  for (const char* d : {"rootonly", "open", "group", "sticky", "theirs"}) {
    EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/" + d)) << d;
  }
}

// What a daemon killed between creating and renaming its file left is
// removed; nothing else is.
TEST_F(ReplaceFileTest, RemovesLeftoversOfAnUnfinishedWrite) {
  for (const char* name : {".vantorel.prom.dzvM1a", ".vantorel.prom.A1b2C3", ".vantorel.prom.abc",
                           ".vantorel.prom.abcdefg", ".vantorel.prom.ab-def", ".other.prom.dzvM1a",
                           "vantorel.prom"}) {
    WriteFile(dir_ + "/" + name, "x 1\n");
  }
  EXPECT_EQ(RemoveReplaceLeftovers(dir_ + "/vantorel.prom"), 2u);
  EXPECT_EQ(Entries(), (std::vector<std::string>{".other.prom.dzvM1a", ".vantorel.prom.ab-def",
                                                 ".vantorel.prom.abc", ".vantorel.prom.abcdefg",
                                                 "vantorel.prom"}));
}

}  // namespace
}  // namespace support
