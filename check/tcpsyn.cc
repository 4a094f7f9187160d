/*
 * Counts half-open TCP connections and reads the kernel's backlog limit through two replaceable
 * sources, stores each number in a Reading that keeps its last good value, and classifies the pair
 * as full or nearly full. A pass reads both numbers, then logs any finding at 90% of the limit.
 * Check reads nothing and classifies the stored numbers at 80%.
 */
#include "check/tcpsyn.h"

#include "check/ticker.h"
#include "support/format.h"
#include "support/logger.h"
#include "vt/log.h"

namespace check {

using namespace std::chrono_literals;

std::optional<SynFinding> ClassifySyn(std::optional<int64_t> cur, std::optional<int64_t> max,
                                      double fraction) {
  if (!cur || !max) return std::nullopt;
  std::string text = support::Format(
      "The tcp current SYN_RECV status connection is %d,tcp_max_syn_backlog is %d.", *cur, *max);
  // Full is tested first, so a count at the limit (128 of 128) reports full, not nearly full.
  if (*cur >= *max) return SynFinding{vt::ModSynQueueFull, std::move(text)};
  // With max 128 and fraction 0.9 the mark truncates 115.2 to 115, so 115 connections is nearly
  // full and 114 gives nothing.
  if (*cur >= NearMark(*max, fraction)) return SynFinding{vt::ModSynQueueNearFull, std::move(text)};
  return std::nullopt;
}

Source SynRecvCount() {
  // The pipeline ends with wc's status: no SYN_RECV line still succeeds,
  // with "0".
  return [] { return TickerCommandOutput(5s, "bash", {"-c", kSynRecvCommand}, kNumberOutputLimit); };
}

Source SynBacklogMax() {
  return [] { return TickerCommandOutput(2s, "cat", {kSynBacklogPath}, kNumberOutputLimit); };
}

TCPSyn::TCPSyn(int64_t seconds, Source countSource, Source maxSource)
    : Periodic(seconds), countSource_(std::move(countSource)), maxSource_(std::move(maxSource)) {}

void TCPSyn::Check(vt::Reply& reply) {
  auto finding = ClassifySyn(cur.Load(), max.Load(), kSynCheckFraction);
  if (finding) reply.Send(finding->mod, std::move(finding->text));
}

void TCPSyn::Init() {}

void TCPSyn::current() {
  // A missing netstat still ends the pipeline well (wc counts nothing), but
  // the shell's complaint shares the output with the count.
  auto n = ReadNumber(countSource_, "\"" + std::string(kSynRecvCommand) + "\" result is not number:");
  // A failed read leaves cur at its last good value.
  if (!n) return;
  cur.Store(*n);
}

void TCPSyn::getMax() {
  if (auto n = ReadFileNumber(maxSource_, kSynBacklogPath)) max.Store(*n);
}

void TCPSyn::pass() {
  current();
  getMax();
  auto finding = ClassifySyn(cur.Load(), max.Load(), kSynPassFraction);
  if (finding) vt::LogText(finding->mod, finding->text);
}

}  // namespace check
