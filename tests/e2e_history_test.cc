// CheckHistoryLog: one day's log file streamed in pieces of at most 512
// bytes, and nothing for a request that names no daily log.
#include <filesystem>

#include "tests/harness.h"

namespace e2e {
namespace {

TEST(History, StreamsADailyLogInPiecesOfAtMost512Bytes) {
  Daemon d;
  ASSERT_TRUE(d.Start());
  // 1,200 bytes with a two-byte character across the first cut: pieces are
  // cut by bytes, and the bytes arrive as they are.
  std::string error = std::string(511, 'e') + "\xc3\xa9" + std::string(687, 'f');
  std::string info(512, 'i');
  WriteFile(d.LogDir() + "/error_2020-05-05.log", error);
  WriteFile(d.LogDir() + "/warning_2020-05-05.log", "");
  WriteFile(d.LogDir() + "/info_2020-05-05.log", info);
  // Files a date could reach if it were taken as a path: outside the log
  // directory through "error_x/..", and "error_2020-05-05" cut at a NUL.
  std::filesystem::create_directory(d.LogDir() + "/error_x");
  WriteFile(d.VarLogDir() + "/outside.log", "outside\n");
  WriteFile(d.LogDir() + "/error_2020-05-05", "cut short\n");

  struct Case {
    const char* name;
    int32_t level;
    std::string date;
    std::vector<size_t> sizes;  // of the pieces
    std::string bytes;          // all pieces joined
  };
  const Case cases[] = {
      {"1,200 bytes", 1, "2020-05-05", {512, 512, 176}, error},
      {"empty file", 2, "2020-05-05", {}, ""},
      {"exactly 512 bytes", 4, "2020-05-05", {512}, info},
      {"no file of that day", 1, "2020-05-06", {}, ""},
      {"level 3", 3, "2020-05-05", {}, ""},
      {"level 0", 0, "2020-05-05", {}, ""},
      {"date with a slash", 1, "x/../../outside", {}, ""},
      {"date with a NUL", 1, std::string("2020-05-05\0x", 12), {}, ""},
  };
  auto ch = d.NewChannel();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryResult r = CheckHistoryLog(ch, c.level, c.date);
    EXPECT_TRUE(r.status.ok()) << r.status.error_message();
    std::vector<size_t> sizes;
    std::string bytes;
    for (const auto& p : r.pieces) {
      sizes.push_back(p.size());
      bytes += p;
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(bytes, c.bytes);
  }

  if (HaveClient()) {
    ClientResult c = RunClient(d, {"history", "--level", "error", "--date", "2020-05-05"});
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.out, error);
  }
}

}  // namespace
}  // namespace e2e
