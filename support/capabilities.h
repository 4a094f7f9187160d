// The calling thread's capabilities: reading them, setting them, and
// dropping them for good.
//
// A set is a 64-bit mask, bit N for capability N, as /proc/PID/status
// prints it (CapEff: and the rest). Capabilities belong to a thread, not to
// the process: each call here reads or changes the calling thread's sets
// alone, and threads started later inherit them.
#pragma once

#include <linux/capability.h>

#include <cstdint>

#include "support/error.h"

namespace support {

// The mask with capability number cap alone.
constexpr uint64_t CapabilityBit(int cap) { return uint64_t{1} << cap; }

// The three sets capget(2) and capset(2) speak of.
struct CapabilitySets {
  uint64_t effective = 0;
  uint64_t permitted = 0;
  uint64_t inheritable = 0;
};

// Everything that decides what the thread, and every program it runs from
// now on, may do: its three sets, its bounding and ambient sets, and
// whether no_new_privs is set.
struct Privileges {
  CapabilitySets sets;
  uint64_t bounding = 0;
  uint64_t ambient = 0;
  bool noNewPrivs = false;
};

// capget(2) of the calling thread.
Result<CapabilitySets> GetCapabilities();

// capset(2) of the calling thread. Taking a capability out of a set needs
// nothing; putting one in needs what capabilities(7) says.
Status SetCapabilities(const CapabilitySets& sets);

// The calling thread's privileges as they are now. The bounding set is read
// capability by capability up to the last one the running kernel knows
// (which may be more or fewer than these headers name); a kernel without an
// ambient set (before 4.3) has nothing in it.
Result<Privileges> GetPrivileges();

// Drops every capability outside keep from the bounding set, so that no
// program run from now on gets it, root or not. Each one is tried even
// after another failed; the first failure is returned. Dropping needs
// CAP_SETPCAP in the effective set; one already absent needs nothing.
Status DropBoundingSet(uint64_t keep);

// Empties the ambient set (nothing to do on a kernel without one).
Status ClearAmbientSet();

// Sets no_new_privs: no program run from now on gains privileges through
// execve (setuid, file capabilities). It cannot be unset.
Status SetNoNewPrivs();

}  // namespace support
