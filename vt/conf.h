// The daemon's settings: read once at start-up from the configuration file,
// only read afterwards (from any task, without a lock).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/address.h"

namespace vt {

inline constexpr const char* kConfPath = "/etc/vantorel/vantorel.conf";

// Each field is named by its key in the configuration file. Check intervals
// are in seconds; 0 switches that check's periodic runs off.
struct Settings {
  std::string logpath = "/var/log/vantorel/";  // always ends with "/"
  uint32_t number_of_days = 30;
  uint32_t interface = 300;
  uint32_t sysctl = 600;
  uint32_t ethtool = 600;
  uint32_t arp = 1200;
  uint32_t iptables = 1200;
  uint32_t nf_conntrack = 10;
  uint32_t route = 1800;
  uint32_t tcp_syn = 10;
  uint32_t netdev_max_backlog = 60;
  uint32_t tc = 1200;
  uint32_t logLevel = 2;
  // The metrics file for node_exporter's textfile collector; empty: no
  // export. Taken as written (a missing key keeps the default, without a
  // complaint); the export decides whether it can use it.
  std::string textfile = "/var/lib/prometheus/node-exporter/vantorel.prom";
  // Whether the kernel's drops in the daemon's network namespace are
  // counted by reason for the metrics file ("true" or "false"). A missing
  // key keeps it on, without a complaint.
  bool kerneldrops = true;
  // Whether an explained Detect may add its nftables table to trace the
  // probe ("true" or "false"); off, it sends no ModNftablesDrop. A missing
  // key keeps it on.
  bool nfttrace = true;
  // The watched paths: addresses of either family probed every
  // watchinterval seconds, in the order written, at most kMaxWatchTargets,
  // none twice. No targets or an interval of 0: the watch is off.
  std::vector<support::Address> watch;
  uint32_t watchinterval = 30;
};

inline constexpr size_t kMaxWatchTargets = 64;
inline constexpr uint32_t kMinWatchInterval = 5;
inline constexpr uint32_t kMaxWatchInterval = 3600;
inline constexpr uint32_t kDefaultWatchInterval = 30;

// The value of `watch` read: the targets kept, and one self-log line for
// each entry skipped (one that does not parse, quoted and cut; one listed
// twice) and for the entries past kMaxWatchTargets, which are dropped
// together. Entries are separated by commas and trimmed; an empty value
// is no targets.
struct WatchTargets {
  std::vector<support::Address> targets;
  std::vector<std::string> complaints;
};
WatchTargets ParseWatchTargets(std::string_view value);

// The value of `watchinterval` read: 0, or kMinWatchInterval to
// kMaxWatchInterval; anything else (out of range, not a number) is
// kDefaultWatchInterval with complaint set to the self-log line naming it.
uint32_t ParseWatchInterval(std::string_view value, std::string* complaint);

// The process's settings. Written by CfgInit before any task starts.
Settings& Cfg();

// Gives the standard logger its "vantorel: 15:04:05 " form, reads the
// configuration file at path (default kConfPath) into Cfg() and sets the self
// log's level. A missing, oversized or unopenable file ends the process with
// status 1; every missing or malformed value keeps its default and is
// reported as one line on standard error.
void CfgInit(const std::string& path = kConfPath);

}  // namespace vt
