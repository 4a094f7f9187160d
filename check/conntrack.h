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
// A threshold condition: every pass logs it again while it lasts.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "check/check.h"
#include "support/error.h"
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
// nothing. Comparisons are signed, so a table with 0 of 0 is full.
std::optional<ConntrackFinding> ClassifyConntrack(int64_t count, int64_t max);

// Reads what cat printed for one counter: a signed decimal 64-bit number
// (optional sign, digits, nothing else) followed by the file's line feed.
// Output without the line feed is read whole. Empty output, any other
// character or a value out of range is an error.
support::Result<int64_t> ParseConntrackValue(const std::string& output);

class Conntrack final : public Handler {
 public:
  // The interval is the "nf_conntrack" setting, read now. The paths are the
  // kernel's counters; tests point them at files of their own.
  explicit Conntrack(std::string countPath = kConntrackCountPath,
                     std::string maxPath = kConntrackMaxPath);

  // Sends the finding of the stored count and max, if any. Reads nothing
  // from the host and does not look at the setting.
  void Check(vt::Reply& reply) override;

  // Nothing: the counters are not per-day state.
  void Init() override;

  bool IsSleep() override;

  // One pass (nfConnTrack), then records its end. A value that cannot be
  // read is reported in the self log and keeps its last good value (0 if it
  // never had one); the pass classifies whatever is stored.
  void Perform() override;

 private:
  void nfConnTrack();
  void readValue(const std::string& path, std::atomic<int64_t>& field);

  // Passes overlap (scheduler and Refresh threads) and RPC threads read the
  // counters, so every field that changes is an atomic stored and loaded
  // whole; there is no lock.
  const int64_t connsleep;              // ns between passes; 0: switched off
  std::atomic<int64_t> connlast{0};     // end of the last pass, ns since the epoch; 0: never
  std::atomic<int64_t> connTrackCount{0};
  std::atomic<int64_t> connTrackMax{0};
  const std::string countPath_;
  const std::string maxPath_;
};

}  // namespace check
