// The daemon's settings: read once at start-up from the configuration file,
// only read afterwards (from any task, without a lock).
#pragma once

#include <cstdint>
#include <string>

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
};

// The process's settings. Written by CfgInit before any task starts.
Settings& Cfg();

// Gives the standard logger its "vantorel: 15:04:05 " form, reads the
// configuration file at path (default kConfPath) into Cfg() and sets the self
// log's level. A missing, oversized or unopenable file ends the process with
// status 1; every missing or malformed value keeps its default and is
// reported as one line on standard error.
void CfgInit(const std::string& path = kConfPath);

}  // namespace vt
