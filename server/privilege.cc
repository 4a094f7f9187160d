#include "server/privilege.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "server/server.h"
#include "support/format.h"
#include "support/logger.h"

namespace server {
namespace {

// The names of kCapabilities, space-separated.
std::string CapabilityNames() {
  std::string out;
  for (const Capability& c : kCapabilities) out += (out.empty() ? "" : " ") + std::string(c.name);
  return out;
}

}  // namespace

uint64_t CapabilityMask() {
  uint64_t mask = 0;
  for (const Capability& c : kCapabilities) mask |= uint64_t{1} << c.number;
  return mask;
}

std::optional<gid_t> LookupGroup(const char* group) {
  struct group entry;
  struct group* found = nullptr;
  // A group with many members needs more than the first buffer.
  std::vector<char> buf(16384);
  while (::getgrnam_r(group, &entry, buf.data(), buf.size(), &found) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (found == nullptr) return std::nullopt;
  return found->gr_gid;
}

support::Status JoinGroup(const char* group) {
  std::optional<gid_t> looked = LookupGroup(group);
  if (!looked) return {};
  const gid_t gid = *looked;
  if (::getegid() == gid) return {};
  int n = ::getgroups(0, nullptr);
  if (n < 0) return std::unexpected(support::ErrnoError("getgroups", errno));
  std::vector<gid_t> groups(static_cast<size_t>(n) + 1);
  n = ::getgroups(n, groups.data());
  if (n < 0) return std::unexpected(support::ErrnoError("getgroups", errno));
  groups.resize(static_cast<size_t>(n));
  for (gid_t g : groups) {
    if (g == gid) return {};
  }
  groups.push_back(gid);
  if (::setgroups(groups.size(), groups.data()) != 0) {
    return std::unexpected(support::ErrnoError(std::string("join group ") + group, errno));
  }
  return {};
}

support::Status KeepOnlyCapabilities(uint64_t keep) {
  // Every step runs, whatever became of the ones before: a bounding set
  // that cannot shrink (no CAP_SETPCAP) must not leave the thread's own
  // sets whole. The bounding set goes first, while CAP_SETPCAP may still be
  // in the effective set.
  std::string failed;
  auto note = [&failed](const support::Status& step) {
    if (step) return;
    if (!failed.empty()) failed += "; ";
    failed += step.error().message;
  };
  note(support::DropBoundingSet(keep));
  note(support::ClearAmbientSet());
  if (auto now = support::GetCapabilities(); !now) {
    note(std::unexpected(now.error()));
  } else if ((now->effective & ~keep) != 0 || (now->permitted & ~keep) != 0 || now->inheritable != 0) {
    note(support::SetCapabilities({now->effective & keep, now->permitted & keep, 0}));
  }
  note(support::SetNoNewPrivs());

  // What counts is what the thread holds now, not what the steps said.
  auto held = support::GetPrivileges();
  if (!held) {
    note(std::unexpected(held.error()));
    return support::Fail(failed);
  }
  std::string beyond = HeldBeyond(*held, keep);
  if (beyond.empty()) return {};
  if (!failed.empty()) failed += "; ";
  return support::Fail(failed + "still held: " + beyond);
}

std::string HeldBeyond(const support::Privileges& p, uint64_t keep) {
  std::string out;
  auto add = [&out](const std::string& what) { out += (out.empty() ? "" : ", ") + what; };
  const std::pair<const char*, uint64_t> sets[] = {
      {"effective set", p.sets.effective & ~keep}, {"permitted set", p.sets.permitted & ~keep},
      {"inheritable set", p.sets.inheritable & ~keep}, {"bounding set", p.bounding & ~keep},
      {"ambient set", p.ambient & ~keep},
  };
  for (const auto& [name, extra] : sets) {
    if (extra != 0) add(support::Format("%s %016llx", name, static_cast<unsigned long long>(extra)));
  }
  if (!p.noNewPrivs) add("no_new_privs not set");
  return out;
}

void DropPrivileges() {
  if (std::getenv(kKeepCapabilitiesEnv) != nullptr) {
    support::Infof("%s is set: every capability the daemon started with is kept",
                   std::string(kKeepCapabilitiesEnv));
    return;
  }
  if (support::Status joined = JoinGroup(kSocketGroup); !joined) {
    support::Errorf("socket group: %s", joined.error());
  }
  if (support::Status kept = KeepOnlyCapabilities(CapabilityMask()); !kept) {
    // A daemon that goes on with more than its set is a root process
    // nobody meant to run: better none at all. Fatalf ends the process.
    support::Fatalf("capabilities: cannot keep only %s: %s; refusing to start (%s set keeps every capability)",
                    CapabilityNames(), kept.error(), std::string(kKeepCapabilitiesEnv));
    std::_Exit(10);  // should the self log's level silence the line
  }
}

}  // namespace server
