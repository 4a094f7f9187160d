/*
 * Reads the connection-tracking entry count and table size through two sources, keeps the last
 * good value of each in a Reading, and classifies the pair as full, nearly full or neither. Each
 * pass logs that finding to the day's logs, while Check sends the classification of whatever is
 * stored to a reply, so both use the same values and the same thresholds.
 */
#include "check/conntrack.h"

#include "support/format.h"
#include "support/logger.h"
#include "vt/log.h"

namespace check {

std::optional<ConntrackFinding> ClassifyConntrack(std::optional<int64_t> count,
                                                  std::optional<int64_t> max) {
  if (!count || !max || *max == 0) return std::nullopt;
  std::string text = support::Format("nf_conntrack_count = %d, nf_conntrack_max = %d", *count, *max);
  if (*count >= *max) return ConntrackFinding{vt::ModConntrackFull, std::move(text)};
  // The near mark is max*0.8 truncated, so with max 7 it is 5 (from 5.6) and a count of 5 already
  // counts as nearly full.
  if (*count >= NearMark(*max, 0.8)) return ConntrackFinding{vt::ModConntrackNearFull, std::move(text)};
  return std::nullopt;
}

Conntrack::Conntrack(int64_t seconds, Source count, Source max)
    : Periodic(seconds), countSource_(std::move(count)), maxSource_(std::move(max)) {}

void Conntrack::Check(vt::Reply& reply) {
  auto finding = ClassifyConntrack(connTrackCount.Load(), connTrackMax.Load());
  if (finding) reply.Send(finding->mod, std::move(finding->text));
}

void Conntrack::Init() {}

void Conntrack::nfConnTrack() {
  // A read that fails leaves the stored value alone, so the classification below may mix a fresh
  // count with an older max.
  if (auto count = ReadFileNumber(countSource_, kConntrackCountPath)) connTrackCount.Store(*count);
  if (auto max = ReadFileNumber(maxSource_, kConntrackMaxPath)) connTrackMax.Store(*max);
  auto finding = ClassifyConntrack(connTrackCount.Load(), connTrackMax.Load());
  if (finding) vt::LogText(finding->mod, finding->text);
}

}  // namespace check
