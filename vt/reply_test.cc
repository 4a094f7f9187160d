/*
 * Checks that Reply sends only findings whose level is in its mask, numbered 1, 2, 3 even when
 * every send fails. Also checks that each module row sits at its own index with the expected
 * levels and texts.
 */
#include "vt/reply.h"

#include <gtest/gtest.h>

#include <vector>

namespace vt {
namespace {

// Keeps every message and returns the opposite of fail, so a test can make every send report
// failure.
struct Recorder : rpcStream {
  std::vector<Response> sent;
  bool fail = false;
  bool Send(const Response& msg) override {
    sent.push_back(msg);
    return !fail;
  }
};

// Mask 7 is all three level bits, 1 | 2 | 4. Module 0 has level 0, and ModLevel gives 0 for
// ModCount and 1000, so no mask lets these through.
TEST(ReplyTest, MaskFiltersAndIdsRunWithoutGaps) {
  struct Row {
    const char* name;
    int32_t mask;
    std::vector<ModType> mods;
    std::vector<ModType> want;
  } rows[] = {
      {"mask 0 sends nothing", 0, {ModIfDown, ModNoDefaultRoute, ModIfMtu}, {}},
      {"warnings only",
       LevelWarning,
       {ModNoDefaultRoute, ModDefaultRouteAdded, ModGatewayArpMissing},
       {ModNoDefaultRoute, ModGatewayArpMissing}},
      {"errors only", LevelError, {ModIfMtu, ModConntrackFull, ModBacklogDrop}, {ModConntrackFull, ModBacklogDrop}},
      {"all but module 0 and modules outside the table",
       7,
       {0, ModIfMtu, ModTcpTwRecycle, ModIfDown, ModCount, 1000},
       {ModIfMtu, ModTcpTwRecycle, ModIfDown}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Recorder rec;
    // Failed sends still use up ids, which the id checks below confirm.
    rec.fail = true;  // failed sends are not looked at
    Reply reply{0, row.mask, &rec};
    for (ModType m : row.mods) reply.Send(m, "text " + std::to_string(m));
    ASSERT_EQ(rec.sent.size(), row.want.size());
    // The counter is bumped only for findings that pass the mask, so it ends at the number
    // actually handed to the stream.
    EXPECT_EQ(reply.id, static_cast<int32_t>(row.want.size()));
    for (size_t i = 0; i < row.want.size(); i++) {
      EXPECT_EQ(rec.sent[i].id, static_cast<int32_t>(i + 1));
      EXPECT_EQ(rec.sent[i].mod, row.want[i]);
      EXPECT_EQ(rec.sent[i].detail, "text " + std::to_string(row.want[i]));
    }
  }
}

TEST(ModuleTableTest, RowsMatchTheirIndexAndLevels) {
  // Indexed by the level value itself, which is 0, 1, 2 or 4, so eight slots are enough. The four
  // counts add up to 46, ModCount.
  int counts[8] = {};
  for (ModType m = 0; m < ModCount; m++) {
    EXPECT_EQ(Modules[m].id, static_cast<int32_t>(m));
    counts[Modules[m].level]++;
  }
  EXPECT_EQ(counts[0], 2);  // 0 and the unused 38
  EXPECT_EQ(counts[LevelError], 25);
  EXPECT_EQ(counts[LevelWarning], 10);
  EXPECT_EQ(counts[LevelInfo], 9);
  EXPECT_EQ(ModLevel(ModBacklogDrop), LevelError);
  EXPECT_EQ(ModLevel(ModConntrackNearFull), LevelWarning);
  EXPECT_EQ(ModLevel(ModIptablesFilter), LevelInfo);
  EXPECT_EQ(ModLevel(ModKernelDrop), LevelError);
  EXPECT_EQ(ModLevel(ModProbeNotSent), LevelError);
  EXPECT_EQ(ModLevel(ModKernelRoute), LevelInfo);
  EXPECT_EQ(ModLevel(ModNftablesDrop), LevelInfo);
  EXPECT_EQ(Modules[ModNftablesDrop].name, "ModNftablesDrop");
  EXPECT_EQ(ModLevel(38), 0);
  // 46 is ModCount, the first number past the table.
  EXPECT_EQ(ModLevel(46), 0);
  EXPECT_EQ(Modules[ModTcOn].brief, "Tc is turned on, which may affect the transmission and reception rate..");
  EXPECT_EQ(Modules[ModBacklogDrop].ref, "cat /proc/dev/softnet_stat");
}

}  // namespace
}  // namespace vt
