#include "support/capabilities.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace support {
namespace {

// A field of /proc/thread-self/status ("CapEff", "NoNewPrivs") as a number,
// read by the kernel's own account rather than through the calls under test.
uint64_t StatusField(const std::string& key) {
  std::ifstream in("/proc/thread-self/status");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(key + ":")) continue;
    return std::strtoull(line.c_str() + key.size() + 1, nullptr, key.starts_with("Cap") ? 16 : 10);
  }
  ADD_FAILURE() << "no " << key << " in /proc/thread-self/status";
  return 0;
}

TEST(Capabilities, ReadsWhatTheKernelShows) {
  auto p = GetPrivileges();
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->sets.effective, StatusField("CapEff"));
  EXPECT_EQ(p->sets.permitted, StatusField("CapPrm"));
  EXPECT_EQ(p->sets.inheritable, StatusField("CapInh"));
  EXPECT_EQ(p->bounding, StatusField("CapBnd"));
  EXPECT_EQ(p->ambient, StatusField("CapAmb"));
  EXPECT_EQ(p->noNewPrivs, StatusField("NoNewPrivs") == 1);
}

// Each step below runs in a child process of its own (a death test): a drop
// cannot be undone. The child exits 0 when all holds, or says on standard
// error what did not.
[[noreturn]] void Expect(bool ok, const std::string& what) {
  if (!ok) std::fprintf(stderr, "%s\n", what.c_str());
  std::_Exit(ok ? 0 : 1);
}

constexpr uint64_t kKeep = CapabilityBit(CAP_NET_ADMIN) | CapabilityBit(CAP_NET_RAW);

void DropEverySetToKeep() {
  auto before = GetCapabilities();
  if (!before) Expect(false, before.error().message);
  Status bounding = DropBoundingSet(kKeep);
  Status ambient = ClearAmbientSet();
  Status sets = SetCapabilities({before->effective & kKeep, before->permitted & kKeep, 0});
  Status nnp = SetNoNewPrivs();
  if (!bounding || !ambient || !sets || !nnp) Expect(false, "a step failed");
  auto after = GetPrivileges();
  if (!after) Expect(false, after.error().message);
  Expect(after->sets.effective == kKeep && after->sets.permitted == kKeep && after->sets.inheritable == 0 &&
             after->bounding == kKeep && after->ambient == 0 && after->noNewPrivs &&
             StatusField("CapBnd") == kKeep,
         "not reduced to the two kept");
}

// Without CAP_SETPCAP the bounding set cannot shrink: every capability in
// it is tried, each fails, and the failure is reported rather than hidden;
// the thread's own sets still shrink on their own.
void DropWithoutSetpcap() {
  auto before = GetCapabilities();
  if (!before) Expect(false, before.error().message);
  const uint64_t noSetpcap = kKeep;  // and no CAP_SETPCAP
  if (!SetCapabilities({before->effective & noSetpcap, before->permitted & noSetpcap, 0})) {
    Expect(false, "capset");
  }
  auto bndBefore = GetPrivileges();
  Status dropped = DropBoundingSet(kKeep);
  if (dropped) Expect(false, "the bounding set dropped without CAP_SETPCAP");
  if (dropped.error().errnum != EPERM) Expect(false, dropped.error().message);
  auto after = GetPrivileges();
  if (!after || !bndBefore) Expect(false, "capget");
  Expect(after->bounding == bndBefore->bounding && after->sets.effective == kKeep, "sets changed");
}

TEST(Capabilities, DropsEachSetAndTellsWhatCouldNotBeDropped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto p = GetPrivileges();
  ASSERT_TRUE(p);
  if ((p->sets.effective & CapabilityBit(CAP_SETPCAP)) == 0 || (p->bounding & kKeep) != kKeep) {
    GTEST_SKIP() << "needs CAP_SETPCAP and the two kept capabilities";
  }
  EXPECT_EXIT(DropEverySetToKeep(), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(DropWithoutSetpcap(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace support
