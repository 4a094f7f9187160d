// Backlog: packets the kernel dropped because a CPU's input backlog queue
// (bounded by net.core.netdev_max_backlog) was full.
//
// /proc/net/softnet_stat has one line per CPU of blank-separated hex
// counters; column 1 (from 0) is that CPU's drops for a full backlog. Linux
// 6.x, two CPUs:
//
//   0000000e 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000
//   0000021e 00000002 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000001 00000000 00000000
//
// The counters run from boot, so each pass adds column 1 over all CPUs and
// logs only a total higher than the highest seen since the last Init: the
// first pass of a day logs the whole total once (if it is not 0), later
// passes only a rise, always with the new total.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "check/check.h"
#include "check/source.h"
#include "support/error.h"
#include "support/mutex.h"

namespace check {

inline constexpr const char* kSoftnetStatPath = "/proc/net/softnet_stat";

struct SoftnetTotal {
  int64_t cpus = 0;     // lines added up
  uint64_t dropped = 0;  // sum of column 1, wrapping at 2^64
};

// Adds up column 1 of softnet_stat text. A line ends with a line feed; a
// last line without one counts too. Column 1 must be unsigned hex (0-9,
// a-f, A-F, no prefix) that fits 64 bits. A line with fewer than two
// fields (the kernel writes none) fails like a bad number: the whole text
// is refused, with no partial total.
support::Result<SoftnetTotal> ParseSoftnet(std::string_view text);

class Backlog final : public Periodic {
 public:
  // seconds: the "netdev_max_backlog" setting (see Periodic). The source
  // is the kernel's file read in-process; tests hand their own.
  explicit Backlog(int64_t seconds, Source softnet = FileSource(kSoftnetStatPath));

  // Sends "/proc/net/softnet_stat backlog over limit N" (ModBacklogDrop)
  // when the stored total N is not 0. Reads nothing from the host.
  void Check(vt::Reply& reply) override;

  // Forgets the day's highest total, so the next pass logs the whole total.
  void Init() override;


 private:
  // One pass: getBacklog. Failures (file unreadable, a line that does not
  // parse) go to the self log only, end the pass without comparing, and
  // leave the stored total as it was.
  void pass() override { getBacklog(); }
  void getBacklog() EXCLUDES(mu_);

  // Lines added up by the last pass that parsed; 0 during a pass and after
  // one that failed.
  std::atomic<int64_t> cpuNum{0};
  support::Mutex mu_;
  // Highest total since Init. Compared, stored and logged under mu_, so two
  // overlapping passes cannot both log one rise or store a lower total.
  uint64_t backlog GUARDED_BY(mu_) = 0;
  const Source softnet_;
};

}  // namespace check
