/*
 * Reads and changes the calling thread's capability state through raw capget/capset syscalls and
 * prctl. The version 3 interface splits each 64-bit set across two 32-bit words, which Low, High
 * and Join convert between. The bounding and ambient sets are probed one capability at a time,
 * stopping at the first prctl failure.
 */
#include "support/capabilities.h"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace support {
namespace {

// Version 3 of the interface: two 32-bit words per set.
constexpr uint32_t Low(uint64_t set) { return static_cast<uint32_t>(set); }
// Capability 40, bit 40 of a set, becomes bit 8 of the high word, which goes in data[1].
constexpr uint32_t High(uint64_t set) { return static_cast<uint32_t>(set >> 32); }
constexpr uint64_t Join(uint32_t low, uint32_t high) { return uint64_t{low} | (uint64_t{high} << 32); }

// The highest capability number a 64-bit set can hold.
constexpr int kLastCapability = 63;

}  // namespace

// glibc has no wrapper for capget/capset; libcap's would be the only thing
// taken from libcap.
Result<CapabilitySets> GetCapabilities() {
  // Pid 0 means the calling thread; version 3 requires the two-element data array.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return std::unexpected(ErrnoError("capget", errno));
  return CapabilitySets{Join(data[0].effective, data[1].effective), Join(data[0].permitted, data[1].permitted),
                        Join(data[0].inheritable, data[1].inheritable)};
}

Status SetCapabilities(const CapabilitySets& s) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  // Each capability goes to the word that holds its bit, in all three sets alike.
  data[0] = {Low(s.effective), Low(s.permitted), Low(s.inheritable)};
  data[1] = {High(s.effective), High(s.permitted), High(s.inheritable)};
  if (::syscall(SYS_capset, &header, data) != 0) return std::unexpected(ErrnoError("capset", errno));
  return {};
}

Result<Privileges> GetPrivileges() {
  Privileges p;
  auto sets = GetCapabilities();
  if (!sets) return std::unexpected(sets.error());
  p.sets = *sets;
  // PR_CAPBSET_READ and PR_CAP_AMBIENT_IS_SET fail with EINVAL past the
  // last capability the kernel knows.
  for (int cap = 0; cap <= kLastCapability; cap++) {
    int present = ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0);
    if (present < 0) break;
    if (present == 1) p.bounding |= CapabilityBit(cap);
  }
  for (int cap = 0; cap <= kLastCapability; cap++) {
    int present = ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0);
    if (present < 0) break;
    if (present == 1) p.ambient |= CapabilityBit(cap);
  }
  int nnp = ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0);
  if (nnp < 0) return std::unexpected(ErrnoError("read no_new_privs", errno));
  p.noNewPrivs = nnp == 1;
  return p;
}

Status DropBoundingSet(uint64_t keep) {
  Status first;
  for (int cap = 0; cap <= kLastCapability; cap++) {
    int present = ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0);
    if (present < 0) break;
    // Capabilities already out of the set and those in keep are skipped, so no drop is attempted
    // where none is needed.
    if (present == 0 || (keep & CapabilityBit(cap)) != 0) continue;
    // Only the first failure is recorded, since first stops being a success after it; the loop
    // still tries every remaining capability.
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && first) {
      first = std::unexpected(ErrnoError("drop capability " + std::to_string(cap) + " from the bounding set", errno));
    }
  }
  return first;
}

Status ClearAmbientSet() {
  // EINVAL means the kernel has no ambient set, which counts as already empty.
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    return std::unexpected(ErrnoError("clear the ambient capabilities", errno));
  }
  return {};
}

Status SetNoNewPrivs() {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return std::unexpected(ErrnoError("set no_new_privs", errno));
  return {};
}

}  // namespace support
