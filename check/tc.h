// Tc: queueing disciplines someone has turned on, since they may shape or
// limit an interface's traffic.
//
// Every qdisc the host lists counts as turned on except a "noqueue" or
// "pfifo_fast" qdisc with handle 0, which the kernel attaches by itself. A
// pass logs each such line once, when it first shows up (ModTcOn, info
// log); Check runs the tool again and reports every such line.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "check/check.h"
#include "check/recent_timeout.h"
#include "check/sequence.h"
#include "check/source.h"
#include "support/mutex.h"

namespace check {

// The turned-on lines of `tc qdisc show` text, in order, each with its line
// feed; the views point into text. iproute2 6.1, Linux 6.18 (some lines end
// with a blank before the line feed):
//
//   qdisc noqueue 0: dev lo root refcnt 2
//   qdisc mq 8003: dev va root
//   qdisc pfifo_fast 0: dev va parent 8003:4 bands 3 priomap 1 2 2 2 1 2 0 0 1 1 1 1 1 1 1 1
//   qdisc pfifo_fast 8004: dev vb root refcnt 5 bands 3 priomap 1 2 2 2 1 2 0 0 1 1 1 1 1 1 1 1
//   qdisc htb 1: dev va root refcnt 5 r2q 10 default 0x10 direct_packets_stat 0 direct_qlen 1000
//   qdisc pfifo 10: dev va parent 1:10 limit 100p
//   qdisc tbf 20: dev va parent 1:20 rate 1Mbit burst 10Kb lat 50ms
//
// A few qdiscs (mqprio, taprio) go on over indented lines that do not begin
// with "qdisc". Such a line continues the qdisc line before it, which then
// counts once more in its place, so a turned-on qdisc with one continuation
// line gives its line twice. A continuation of a qdisc that does not count
// does not count either, and a line before any qdisc line gives nothing. A
// last line without its line feed is not read.
std::vector<std::string_view> TcLines(std::string_view text);

class Tc final : public Periodic {
 public:
  // seconds: the "tc" setting (see Periodic). The source is the real
  // `bash -c "tc qdisc show"` with its time-out of 5 s; tests hand their
  // own.
  explicit Tc(int64_t seconds, Source qdiscs = TcCommand());

  // Runs the tool anew, whatever the setting, and sends every turned-on
  // line with its line feed. Touches no stored state. A failing tool: one
  // self-log line, nothing sent. Not run within kTimeout after a run that
  // timed out (see RecentTimeout), nor when reply's levels leave out
  // ModTcOn, as it would send nothing.
  void Check(vt::Reply& reply) override;

  // Forgets the lines met so far, so the next pass logs every line again.
  void Init() override;

  static Source TcCommand();
  static constexpr std::chrono::seconds kTimeout{5};

 private:
  // One pass: tcProc without a reply. Logs each turned-on line that the
  // previous complete pass did not meet; the lines met now replace those.
  // A failing tool: one self-log line, and the previous pass's lines stay.
  void pass() override;

  // The turned-on lines of the last complete pass, under ModTcOn: what
  // Check would send for that pass's text. Runs nothing.
  FindingCounts found() override;

  support::Mutex mu_;
  // SimpleHash of every line the last complete pass met. Read, logged
  // against and replaced under mu_, so overlapping passes neither read a
  // set while it is replaced nor both log one new line.
  std::unordered_set<int64_t> filter GUARDED_BY(mu_);
  uint32_t lines_ GUARDED_BY(mu_) = 0;  // lines of that pass
  // An older pass's lines reaching mu_ after a newer pass's are dropped.
  ReadingOrder order_;  // Apply under mu_
  const Source qdiscs_;
  RecentTimeout recentTimeout_{"tc qdisc show", kTimeout};
};

}  // namespace check
