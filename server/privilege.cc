#include "server/privilege.h"

#include <grp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/server.h"
#include "support/logger.h"

namespace server {
namespace {

// The capability sets of the calling thread, 64 bits each.
struct CapSets {
  uint64_t effective = 0;
  uint64_t permitted = 0;
  uint64_t inheritable = 0;
};

// glibc has no wrapper for capget/capset; libcap's would be the only thing
// taken from libcap.
support::Result<CapSets> GetCaps() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return std::unexpected(support::ErrnoError("capget", errno));
  auto join = [](uint32_t low, uint32_t high) { return uint64_t{low} | (uint64_t{high} << 32); };
  return CapSets{join(data[0].effective, data[1].effective), join(data[0].permitted, data[1].permitted),
                 join(data[0].inheritable, data[1].inheritable)};
}

support::Status SetCaps(const CapSets& s) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  data[0] = {static_cast<uint32_t>(s.effective), static_cast<uint32_t>(s.permitted),
             static_cast<uint32_t>(s.inheritable)};
  data[1] = {static_cast<uint32_t>(s.effective >> 32), static_cast<uint32_t>(s.permitted >> 32),
             static_cast<uint32_t>(s.inheritable >> 32)};
  if (::syscall(SYS_capset, &header, data) != 0) return std::unexpected(support::ErrnoError("capset", errno));
  return {};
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
  // Dropping from the bounding set needs CAP_SETPCAP in the effective set,
  // so the bounding set goes first and the thread's own sets last.
  // PR_CAPBSET_READ fails with EINVAL past the last capability this kernel
  // knows, which may be more or fewer than these headers name.
  for (int cap = 0; cap < 64; cap++) {
    int present = ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0);
    if (present < 0) break;
    if (present == 0 || (keep & (uint64_t{1} << cap)) != 0) continue;
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
      std::string what = "drop capability " + std::to_string(cap) + " from the bounding set";
      return std::unexpected(support::ErrnoError(what, errno));
    }
  }
  // Kernels before 4.3 have no ambient set, and nothing in it.
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    return std::unexpected(support::ErrnoError("clear the ambient capabilities", errno));
  }
  auto now = GetCaps();
  if (!now) return std::unexpected(now.error());
  CapSets want{now->effective & keep, now->permitted & keep, 0};
  if (want.effective != now->effective || want.permitted != now->permitted || now->inheritable != 0) {
    if (auto set = SetCaps(want); !set) return set;
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return std::unexpected(support::ErrnoError("set no_new_privs", errno));
  }
  return {};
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
    support::Errorf("capabilities: %s", kept.error());
  }
}

}  // namespace server
