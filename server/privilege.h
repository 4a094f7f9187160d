// What the daemon may do as root: the capabilities it keeps for good, and
// the start-up steps that take every other one away.
//
// The daemon runs as root with a small capability set, whether the service
// manager starts it (the unit's CapabilityBoundingSet= names exactly
// kCapabilities, and a test holds the two together) or an operator starts
// it by hand: then the daemon drops the rest itself, first thing in main,
// and refuses to start where it cannot. The capabilities are all that
// limits a daemon started by hand: it stays uid 0, and only the service
// unit confines its files and system calls.
// Root rather than a service user: a service user could not read the
// root-only /proc/sys keys (net.ipv4.tcp_fastopen_key, the stable_secret
// keys), so the sysctl check would see less than the host has.
#pragma once

#include <linux/capability.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "support/capabilities.h"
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

// Keeps only the capabilities in keep, in four steps that each run whatever
// became of the ones before: drops every other capability from the bounding
// set (so no program run from now on gets it, root or not), empties the
// ambient set, keeps only keep in the permitted and effective sets with the
// inheritable set empty, and sets no_new_privs. A capability outside keep
// that is already absent needs nothing, so under the service manager, whose
// bounding set is already this small, nothing changes. Dropping from the
// bounding set needs CAP_SETPCAP, which root has and drops in the third
// step. Then the sets are read back: OK only when HeldBeyond finds nothing.
// The failure names each step that failed and what is still held.
// Capabilities belong to a thread, not to the process: call this before
// any other thread exists, so that every thread started later inherits
// the reduced sets.
support::Status KeepOnlyCapabilities(uint64_t keep);

// What p holds beyond keep, in words for the self log: each set with a
// capability outside keep, as the mask of those capabilities in the way
// /proc/PID/status prints masks ("bounding set 000001ffffffcfff"), and
// "no_new_privs not set". Empty when p holds nothing more.
std::string HeldBeyond(const support::Privileges& p, uint64_t keep);

// Start-up: joins the socket's group (a failure is reported in the self log
// and the daemon goes on), then keeps only kCapabilities. A daemon that
// cannot shrink to that set refuses to start: it says why in the self log
// and ends with status 10. Unless kKeepCapabilitiesEnv is set: then it keeps
// every capability it was started with, joins nothing, and says so. Call
// before any other thread exists.
void DropPrivileges();

}  // namespace server
