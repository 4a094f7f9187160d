// TCPSyn: half-open TCP connections (SYN_RECV) against the kernel's limit
// on them.
//
// Each pass counts the connections in SYN_RECV and reads the limit, with
// the host's tools (net-tools 2.10, Linux 6.18):
//
//   $ bash -c "netstat -ant|grep SYN_RECV|wc -l"
//   3
//   $ cat /proc/sys/net/ipv4/tcp_max_syn_backlog
//   128
//
// and logs a full queue (count >= limit, ModSynQueueFull, error log) or a
// nearly full one (ModSynQueueNearFull, warning log). The pass calls the
// queue nearly full from 90% of the limit, Check already from 80%. A
// threshold condition: every pass logs it again while it lasts. A count or
// limit that has never been read gives no finding, so a check switched off
// does not call an unread queue "full, 0 of 0".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "check/check.h"
#include "check/source.h"
#include "check/text.h"
#include "vt/module.h"

namespace check {

inline constexpr const char* kSynRecvCommand = "netstat -ant|grep SYN_RECV|wc -l";
inline constexpr const char* kSynBacklogPath = "/proc/sys/net/ipv4/tcp_max_syn_backlog";

// The fractions of the limit from which the queue is nearly full.
inline constexpr double kSynPassFraction = 0.9;
inline constexpr double kSynCheckFraction = 0.8;

struct SynFinding {
  vt::ModType mod;
  // "The tcp current SYN_RECV status connection is 3,tcp_max_syn_backlog is 4."
  std::string text;
};

// Classifies cur half-open connections against the limit max: full when
// cur >= max, nearly full when cur >= max*fraction truncated toward zero,
// otherwise nothing. Comparisons are signed. Nothing when either value was
// never read.
std::optional<SynFinding> ClassifySyn(std::optional<int64_t> cur, std::optional<int64_t> max,
                                      double fraction);

// The real sources: the pipeline through bash with a time-out of 5 s, and
// cat of the limit with a time-out of 2 s.
Source SynRecvCount();
Source SynBacklogMax();

class TCPSyn final : public Periodic {
 public:
  // seconds: the "tcp_syn" setting (see Periodic).
  explicit TCPSyn(int64_t seconds, Source countSource = SynRecvCount(), Source maxSource = SynBacklogMax());

  // Sends the finding of the stored numbers at 80%, if any. Reads nothing
  // from the host and does not look at the setting.
  void Check(vt::Reply& reply) override;

  // Nothing: the numbers are not per-day state.
  void Init() override;

 private:
  // One pass: current, then getMax, then the finding at 90% into the logs.
  // A number that cannot be had is reported in the self log and keeps its
  // last good value.
  void pass() override;
  void current();
  void getMax();

  // Passes overlap (scheduler and Refresh threads) and RPC threads read the
  // numbers, so each is stored and loaded whole; there is no lock.
  Reading max;
  Reading cur;
  const Source countSource_;
  const Source maxSource_;
};

}  // namespace check
