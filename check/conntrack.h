// Conntrack: how full the kernel's connection-tracking table is.
//
// Each pass reads the entry count and the table's size from /proc (through
// cat, as root reads them):
//
//   $ cat /proc/sys/net/netfilter/nf_conntrack_count
//   181
//   $ cat /proc/sys/net/netfilter/nf_conntrack_max
//   262144
//
// and logs a full table (count >= max, ModConntrackFull, error log) or a
// nearly full one (count >= 80% of max, ModConntrackNearFull, warning log).
// A threshold condition: every pass logs it again while it lasts. A count
// or size that has never been read gives no finding: a host without the
// conntrack module has neither file, and its table is not "full, 0 of 0".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "check/check.h"
#include "check/source.h"
#include "check/text.h"
#include "vt/module.h"

namespace check {

inline constexpr const char* kConntrackCountPath = "/proc/sys/net/netfilter/nf_conntrack_count";
inline constexpr const char* kConntrackMaxPath = "/proc/sys/net/netfilter/nf_conntrack_max";

struct ConntrackFinding {
  vt::ModType mod;
  std::string text;  // "nf_conntrack_count = 8, nf_conntrack_max = 10"
};

// Classifies a table of count entries out of max: full when count >= max,
// nearly full when count >= max*0.8 truncated toward zero, otherwise
// nothing. Comparisons are signed. Nothing when either value was never
// read, or when max is 0, which the kernel takes for "no limit".
std::optional<ConntrackFinding> ClassifyConntrack(std::optional<int64_t> count,
                                                  std::optional<int64_t> max);

class Conntrack final : public Periodic {
 public:
  // seconds: the "nf_conntrack" setting (see Periodic). The sources are
  // plain cats of the kernel's two counters; tests hand their own.
  explicit Conntrack(int64_t seconds, Source count = CatSource(kConntrackCountPath),
                     Source max = CatSource(kConntrackMaxPath));

  // Sends the finding of the stored count and max, if any. Reads nothing
  // from the host and does not look at the setting.
  void Check(vt::Reply& reply) override;

  // Nothing: the counters are not per-day state.
  void Init() override;


 private:
  // One pass: nfConnTrack. A value that cannot be read is reported in the
  // self log and keeps its last good value; the pass classifies whatever
  // is stored.
  void pass() override { nfConnTrack(); }
  void nfConnTrack();

  // Passes overlap (scheduler and Refresh threads) and RPC threads read the
  // counters, so each is stored and loaded whole; there is no lock.
  Reading connTrackCount;
  Reading connTrackMax;
  const Source countSource_;
  const Source maxSource_;
};

}  // namespace check
