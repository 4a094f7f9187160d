// What the daemon may do as root: the capabilities it keeps for good, and
// the start-up steps that take every other one away.
//
// The daemon runs as root with a small capability set, whether the service
// manager starts it (the unit's CapabilityBoundingSet= names exactly
// kCapabilities, and a test holds the two together) or an operator starts
// it by hand: then the daemon drops the rest itself, first thing in main.
// Root rather than a service user: a service user could not read the
// root-only /proc/sys keys (net.ipv4.tcp_fastopen_key, the stable_secret
// keys), so the sysctl check would see less than the host has.
#pragma once

#include <linux/capability.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "support/error.h"

namespace server {

struct Capability {
  int number;
  const char* name;  // as systemd and capabilities(7) spell it
};

// The capabilities the daemon and the host tools it runs need, and no
// other. Why each one is needed is written beside it in the service unit.
inline constexpr Capability kCapabilities[] = {
    {CAP_NET_ADMIN, "CAP_NET_ADMIN"},        // iptables -nvL
    {CAP_NET_RAW, "CAP_NET_RAW"},            // the ICMP probe; iptables-legacy
    {CAP_BPF, "CAP_BPF"},                    // the drop tracer's programs
    {CAP_PERFMON, "CAP_PERFMON"},            // ... attached to tracepoints
};

// kCapabilities as a mask: bit N set for capability number N.
uint64_t CapabilityMask();

// An environment variable that, set to anything, keeps every capability
// the daemon was started with: for finding out whether a tool fails for
// want of one, and for a unit whose drop-in grants more.
inline constexpr const char* kKeepCapabilitiesEnv = "VANTORELD_KEEP_CAPABILITIES";

// The id of the group named `group` in the group database; nothing when
// there is no such group or no database to ask.
std::optional<gid_t> LookupGroup(const char* group);

// Adds the group named `group` to the calling process's supplementary
// groups where that group exists and the process is not in it yet, so that
// the process, as the socket's owner, may give the socket to that group
// without CAP_CHOWN. Adding needs CAP_SETGID (the service manager adds the
// group itself: SupplementaryGroups=). No such group: nothing changes.
// glibc applies setgroups to every thread of the process.
support::Status JoinGroup(const char* group);

// Keeps only the capabilities in keep: drops every other one from the
// bounding set (so no program run from now on gets it, root or not) and
// from the permitted and effective sets, empties the inheritable and
// ambient sets, and sets no_new_privs. A capability outside keep that is
// already absent needs nothing, so under the service manager, whose bounding
// set is already this small, nothing changes. Dropping from the bounding
// set needs CAP_SETPCAP, which root has and drops last.
// Capabilities belong to a thread, not to the process: call this before
// any other thread exists, so that every thread started later inherits
// the reduced sets. On failure some capabilities may already be gone.
support::Status KeepOnlyCapabilities(uint64_t keep);

// Start-up: joins the socket's group, then keeps only kCapabilities,
// unless kKeepCapabilitiesEnv is set. Reports what fails in the self log and
// goes on: a daemon short of a drop still works, and says so. Call before
// any other thread exists.
void DropPrivileges();

}  // namespace server
