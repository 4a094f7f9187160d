// The module table: every finding the daemon reports has a module, and the
// module's level decides which daily log it lands in and which RPC masks let
// it through. The table is constant data with no dependencies, so the client
// compiles the same rows to explain findings the server sends as bare numbers.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vt {

using ModType = uint32_t;

inline constexpr int32_t LevelError = 1;
inline constexpr int32_t LevelWarning = 2;
inline constexpr int32_t LevelInfo = 4;

enum : ModType {
  ModIfMtu = 1,
  ModIfDown,
  ModIfUp,
  ModSysctlChanged,
  ModTcpTwRecycle,
  ModNicTxErr,
  ModNicRxErr,
  ModNicTxFifo,
  ModNicRxFifo,
  ModNicRestart,
  ModNicQueueRestart,
  ModNoDefaultRoute,
  ModDefaultRouteAdded,
  ModGatewayArpMissing,
  ModGatewayArpAdded,
  ModArpGcThresh1,
  ModArpGcThresh2,
  ModArpFull,
  ModConntrackFull,
  ModConntrackNearFull,
  ModSynQueueFull,
  ModSynQueueNearFull,
  ModBacklogDrop,
  ModTcOn,
  ModRouteMissing,
  ModRouteTable,
  ModRpFilter,
  ModIcmpReply,
  ModIcmpUnreachable,
  ModIcmpTimeout,
  ModDirectNoArp,
  ModIptablesFilter,
  // Path detection in explain mode only: what the kernel says about the probe.
  ModKernelDrop,
  ModProbeNotSent,
  ModKernelRoute,
  ModNftablesDrop,
  // Path detection of IPv6 targets.
  ModNeighbour,
  ModReserved38,  // never sent
  ModIpv6Disabled,
  ModSourceAddress,
  ModRouterAdvertisements,
  ModPacketTooBig,
  // The watched paths.
  ModPathDown,
  ModPathUp,
  ModPathState,
};

inline constexpr ModType ModCount = 46;  // valid modules are 0 .. ModCount-1

// What a finding of a module says about the path a Detect call examines:
// the client's summary and exit status of detect are read from it.
enum class PathRole : uint8_t {
  kNone,     // nothing about the path, or nothing that blocks or shows it
  kRoute,    // the route the path takes: shown as "route" in place of a level
  kReply,    // the echo's answer came back ("reply"): the path works
  kBlocker,  // something on the path that stops or loses packets
};

struct Module {
  int32_t id;
  int32_t level;
  std::string_view brief;
  std::string_view ref;
  std::string_view name;  // the constant's name, for people reading findings
  PathRole role = PathRole::kNone;
};

inline constexpr std::array<Module, ModCount> Modules = {{
    {0, 0, "", "", ""},
    {1, 4, "The MTU of this interface is not standard and may affect the efficiency of packet transmission and reception.", "ifconfig [device]", "ModIfMtu"},
    {2, 1, "The status of this interface is down. Please confirm whether it is normal.", "ifconfig [device]", "ModIfDown"},
    {3, 1, "The status of this interface becomes UP.", "ifconfig [device]", "ModIfUp"},
    {4, 4, "The system configuration has been changed", "sysctl -a", "ModSysctlChanged"},
    {5, 2, "The net.ipv4.tcp_tw_recycle configuration changed, may affect clients using NAT", "sysctl -a | grep net.ipv4.tcp_tw_recycle", "ModTcpTwRecycle"},
    {6, 1, "This device has some unknown errors in the process of sending packets.", "", "ModNicTxErr"},
    {7, 1, "This device has some unknown errors in the process of recving packets.", "", "ModNicRxErr"},
    {8, 1, "Ring buffer overflow on this device in the process of sending packets.", "", "ModNicTxFifo"},
    {9, 1, "Ring buffer overflow on this device in the process of recving packets.", "", "ModNicRxFifo"},
    {10, 2, "NIC appears to restart.", "ethtool -S [device]", "ModNicRestart"},
    {11, 2, "NIC queue appears to restart.", "ethtool -S [device]", "ModNicQueueRestart"},
    {12, 2, "Missing default route, the system may has some unreachable addresses.", "route -n", "ModNoDefaultRoute"},
    {13, 1, "Add default route.", "route -n", "ModDefaultRouteAdded"},
    {14, 2, "The gateway arp is missing, please confirm whether it is normal.", "route -n", "ModGatewayArpMissing", PathRole::kBlocker},
    {15, 2, "The gateway arp has added.", "route -n", "ModGatewayArpAdded"},
    {16, 4, "The number of ARP tables is bigger than gc_thresh1.Normal ARP garbage collection mechanism has been started", "arp -n and sysctl -a | grep gc_thresh1", "ModArpGcThresh1"},
    {17, 2, "The number of ARP tables is bigger than gc_thresh2.Forced ARP table garbage collection mechanism has been started.", "arp -n and sysctl -a | grep gc_thresh2", "ModArpGcThresh2"},
    {18, 1, "The Arp table is full", "arp -n and sysctl -a | grep gc_thresh3", "ModArpFull"},
    {19, 1, "The iptable Connection tracking table is full.", "sysctl -a | grep nc_conntrack", "ModConntrackFull"},
    {20, 2, "The iptable Connection tracking table is full nearly.", "sysctl -a | grep nc_conntrack", "ModConntrackNearFull"},
    {21, 1, "The TCP SYN_RECV queue is full.", "netstat -ant|grep SYN_RECV|wc -l && sysctl -a | grep tcp_max_syn_backlog", "ModSynQueueFull"},
    {22, 2, "The TCP SYN_RECV queue is full nearly.", "netstat -ant|grep SYN_RECV|wc -l && sysctl -a | grep tcp_max_syn_backlog", "ModSynQueueNearFull"},
    {23, 1, "netdev_max_backlog queue overflowed and discarded.", "cat /proc/dev/softnet_stat", "ModBacklogDrop"},
    {24, 4, "Tc is turned on, which may affect the transmission and reception rate..", "tc -s -d qdisc", "ModTcOn"},
    {25, 1, "Missing route.Destination unreachable.", "route -n", "ModRouteMissing", PathRole::kBlocker},
    {26, 1, "Routing Table", "route -n", "ModRouteTable", PathRole::kRoute},
    {27, 1, "There may be packets drop by rp_filter = 1.", "sysctl -a | grep rp_filter", "ModRpFilter"},
    {28, 1, "ICMP Recive Reply.", "", "ModIcmpReply", PathRole::kReply},
    {29, 1, "ICMP: Destination Unreachable.Please Check locl configure.", "", "ModIcmpUnreachable", PathRole::kBlocker},
    {30, 1, "ICMP: Time out.", "", "ModIcmpTimeout", PathRole::kBlocker},
    {31, 1, "The local and remote are directly connected routes. but have no destination address ARP.", "", "ModDirectNoArp", PathRole::kBlocker},
    {32, 4, "Iptables has a filtering rule for this address, which may result in packet loss.", "iptables -nvL -t filter", "ModIptablesFilter", PathRole::kBlocker},
    {33, 1, "The kernel dropped a packet of the probe, for the reason and in the function named.", "perf trace -e skb:kfree_skb", "ModKernelDrop", PathRole::kBlocker},
    {34, 1, "The kernel refused to send the echo request: a route or a local firewall rule stops it.", "ip route get [address] && nft list ruleset", "ModProbeNotSent", PathRole::kBlocker},
    {35, 4, "The route the kernel takes to this address, after its policy rules and in whichever table.", "ip route get [address] / ip -6 route get [address]", "ModKernelRoute", PathRole::kRoute},
    {36, 4, "An nftables rule drops or rejects packets that may be to or from this address.", "nft -a list ruleset", "ModNftablesDrop", PathRole::kBlocker},
    {37, 1, "The next hop's neighbour entry is not usable: neighbour discovery got no answer.", "ip -6 neigh show [address]", "ModNeighbour", PathRole::kBlocker},
    {38, 0, "", "", ""},
    {39, 1, "IPv6 is disabled on the route's interface, so no IPv6 packet leaves it.", "sysctl net.ipv6.conf.[device].disable_ipv6", "ModIpv6Disabled", PathRole::kBlocker},
    {40, 1, "The interface has no IPv6 source address that may be used: none, or only tentative or duplicate ones.", "ip -6 addr show dev [device]", "ModSourceAddress", PathRole::kBlocker},
    {41, 2, "Router advertisements are ignored on this interface, so it learns no default route.", "sysctl net.ipv6.conf.[device].forwarding net.ipv6.conf.[device].accept_ra", "ModRouterAdvertisements", PathRole::kBlocker},
    {42, 1, "A router on the path cannot forward packets this large and IPv6 routers never fragment.", "ip -6 route get [address]", "ModPacketTooBig", PathRole::kBlocker},
    {43, 1, "A watched path is down: its probe got no answer.", "vantorel paths", "ModPathDown"},
    {44, 4, "A watched path answers again.", "vantorel paths", "ModPathUp"},
    {45, 4, "A watched path answers.", "vantorel paths", "ModPathState"},
}};

// The level of `mod`, or 0 for module 0 and for numbers outside the table.
constexpr int32_t ModLevel(ModType mod) { return mod < ModCount ? Modules[mod].level : 0; }

// The path role of `mod`, kNone for module 0 and for numbers outside the
// table.
constexpr PathRole ModRole(ModType mod) { return mod < ModCount ? Modules[mod].role : PathRole::kNone; }

// "error", "warning" or "info" for one level bit; "unknown" for anything else
// (module 0's level, or a module beyond the table of whoever asks).
constexpr std::string_view LevelName(int32_t level) {
  switch (level) {
    case LevelError:
      return "error";
    case LevelWarning:
      return "warning";
    case LevelInfo:
      return "info";
    default:
      return "unknown";
  }
}

}  // namespace vt
