#include "server/privilege.h"

#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "server/server.h"

namespace server {
namespace {

// The words of every `Key=` line of the service unit, in order.
std::vector<std::string> UnitWords(const std::string& key) {
  std::ifstream in(VT_SOURCE_DIR "/etc/systemd/vantoreld.service");
  EXPECT_TRUE(in) << "no service unit";
  std::vector<std::string> words;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(key + "=")) continue;
    std::istringstream rest(line.substr(key.size() + 1));
    for (std::string w; rest >> w;) words.push_back(w);
  }
  return words;
}

TEST(Privilege, TheServiceUnitGrantsExactlyTheCapabilitiesTheDaemonKeeps) {
  std::vector<std::string> granted = UnitWords("CapabilityBoundingSet");
  std::set<std::string> kept;
  for (const Capability& c : kCapabilities) kept.insert(c.name);
  EXPECT_EQ(std::set<std::string>(granted.begin(), granted.end()), kept);
  EXPECT_EQ(granted.size(), kept.size()) << "a capability named twice";
  // Without CAP_CHOWN the daemon gives the socket to its group as a member.
  EXPECT_EQ(UnitWords("SupplementaryGroups"), std::vector<std::string>{kSocketGroup});
}

// The lines of /proc/self/status about privileges, as a program sees them.
std::string StatusOfProgram() {
  FILE* p = ::popen("grep -E '^(CapInh|CapPrm|CapEff|CapBnd|CapAmb|NoNewPrivs):' /proc/self/status", "r");
  if (p == nullptr) return "popen failed";
  std::string text;
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  ::pclose(p);
  return text;
}

std::string Hex(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// In a child process of its own (a death test), since the drop cannot be
// undone: root keeps the set, and a program it runs afterwards, as root,
// gets exactly that set and nothing to pass on. Exits 0 when all holds;
// otherwise says why on standard error.
void DropThenRunAProgram() {
  if (auto kept = KeepOnlyCapabilities(CapabilityMask()); !kept) {
    std::fprintf(stderr, "%s\n", kept.error().message.c_str());
    std::_Exit(1);
  }
  std::string mask = Hex(CapabilityMask());
  std::string want = "CapInh:\t0000000000000000\nCapPrm:\t" + mask + "\nCapEff:\t" + mask + "\nCapBnd:\t" +
                     mask + "\nCapAmb:\t0000000000000000\nNoNewPrivs:\t1\n";
  std::string got = StatusOfProgram();
  if (got != want) {
    std::fprintf(stderr, "program sees:\n%s\nwanted:\n%s", got.c_str(), want.c_str());
    std::_Exit(1);
  }
  std::_Exit(0);
}

TEST(Privilege, RootKeepsOnlyTheSetAndTheProgramsItRunsGetNoMore) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  EXPECT_EXIT(DropThenRunAProgram(), testing::ExitedWithCode(0), "");
}

// Without CAP_SETPCAP (as some container runtimes start a process) the
// bounding set cannot shrink: the drop fails, and says what is still held,
// but every other step has run all the same.
void DropWithoutSetpcap() {
  auto now = support::GetCapabilities();
  if (!now || !support::SetCapabilities({now->effective & ~support::CapabilityBit(CAP_SETPCAP),
                                         now->permitted & ~support::CapabilityBit(CAP_SETPCAP), 0})) {
    std::_Exit(3);
  }
  support::Status kept = KeepOnlyCapabilities(CapabilityMask());
  if (kept) {
    std::fprintf(stderr, "kept only the set without CAP_SETPCAP\n");
    std::_Exit(1);
  }
  auto p = support::GetPrivileges();
  if (!p) std::_Exit(3);
  const std::string want = "bounding set " + Hex(p->bounding & ~CapabilityMask());
  if (kept.error().message.find("drop capability 0 from the bounding set: Operation not permitted") ==
          std::string::npos ||
      !kept.error().message.ends_with("still held: " + want)) {
    std::fprintf(stderr, "%s\n", kept.error().message.c_str());
    std::_Exit(1);
  }
  if (HeldBeyond(*p, CapabilityMask()) != want) {
    std::fprintf(stderr, "the other steps did not run: %s\n", HeldBeyond(*p, CapabilityMask()).c_str());
    std::_Exit(1);
  }
  std::_Exit(0);
}

TEST(Privilege, WithoutCapSetpcapTheDropFailsButEveryOtherStepRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  EXPECT_EXIT(DropWithoutSetpcap(), testing::ExitedWithCode(0), "");
}

TEST(Privilege, HeldBeyondNamesEachSetWithMore) {
  const uint64_t keep = CapabilityMask();
  const uint64_t chown = support::CapabilityBit(CAP_CHOWN);
  const uint64_t setpcap = support::CapabilityBit(CAP_SETPCAP);
  auto within = [&] { return support::Privileges{{keep, keep, 0}, keep, 0, true}; };
  struct Case {
    const char* name;
    support::Privileges p;
    std::string want;
  };
  Case cases[] = {
      {"exactly the set", within(), ""},
      {"less than the set", {{0, 0, 0}, support::CapabilityBit(CAP_NET_RAW), 0, true}, ""},
      {"the bounding set of a start without CAP_SETPCAP", within(), "bounding set 0000013fffffcfff"},
      {"every set", {{keep | chown, keep | chown, setpcap}, keep | chown, setpcap, true},
       "effective set 0000000000000001, permitted set 0000000000000001, inheritable set 0000000000000100, "
       "bounding set 0000000000000001, ambient set 0000000000000100"},
      {"no_new_privs", within(), "no_new_privs not set"},
  };
  cases[2].p.bounding = 0x000001ffffffffff;
  cases[4].p.noNewPrivs = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HeldBeyond(c.p, keep), c.want);
  }
}

// Joins the group named group in a child; exits 0 when the outcome is
// as wanted (joined: the group is among the supplementary groups after).
void JoinAndSee(const char* group, bool dropFirst, bool wantOk, bool wantMember) {
  if (dropFirst && !KeepOnlyCapabilities(CapabilityMask())) std::_Exit(3);
  support::Status joined = JoinGroup(group);
  if (joined.has_value() != wantOk) {
    std::fprintf(stderr, "JoinGroup: %s\n", joined ? "ok" : joined.error().message.c_str());
    std::_Exit(1);
  }
  struct group* g = ::getgrnam(group);
  bool member = false;
  gid_t groups[256];
  int n = ::getgroups(256, groups);
  for (int i = 0; g != nullptr && i < n; i++) member |= groups[i] == g->gr_gid;
  if (member != wantMember) {
    std::fprintf(stderr, "member of %s: %d\n", group, member);
    std::_Exit(2);
  }
  std::_Exit(0);
}

TEST(Privilege, JoinsTheSocketGroupWhereItExists) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // Debian's group for nobody stands in for the socket's group.
  if (::getgrnam("nogroup") == nullptr) GTEST_SKIP() << "no group nogroup";
  struct Case {
    const char* name;
    const char* group;
    bool dropFirst;
    bool wantOk;
    bool wantMember;
  };
  const Case cases[] = {
      {"root joins", "nogroup", false, true, true},
      {"no such group: nothing to do", "vantorel-no-such-group", false, true, false},
      {"without CAP_SETGID it cannot", "nogroup", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(JoinAndSee(c.group, c.dropFirst, c.wantOk, c.wantMember), testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace server
