/*
 * Turns /proc/net/softnet_stat text into a drop total and keeps the highest total seen since Init.
 * ParseSoftnet adds column 1 over every line. getBacklog runs as each pass: it reads the source,
 * parses the text, and stores the new sum only when it is higher, logging the rise under mu_.
 * Check reports the stored total without reading the host, and Init sets it back to 0.
 */
#include "check/backlog.h"

#include "check/text.h"
#include "support/format.h"
#include "support/logger.h"
#include "support/number.h"
#include "support/quote.h"
#include "vt/log.h"

namespace check {

support::Result<SoftnetTotal> ParseSoftnet(std::string_view text) {
  SoftnetTotal total;
  // softnet_stat is read whole: a last line without its line feed counts.
  for (std::string_view line : Lines(text, LastLine::kKeepUnterminated)) {
    line = Chomp(line);
    auto field = Field(line, 1);
    if (!field) {
      // total.cpus counts the lines parsed so far, so cpus + 1 is the 1-based number of the
      // failing line.
      return support::Fail("softnet_stat line " + std::to_string(total.cpus + 1) +
                           " has no column 1: \"" + support::QuoteOutside(line, kQuotedLine) + "\"");
    }
    auto dropped = support::ParseHex64(*field);
    if (!dropped) return std::unexpected(dropped.error());
    total.cpus++;
    total.dropped += *dropped;
  }
  return total;
}

Backlog::Backlog(int64_t seconds, Source softnet)
    : Periodic(seconds), softnet_(std::move(softnet)) {}

void Backlog::Check(vt::Reply& reply) {
  uint64_t total;
  {
    support::MutexLock lock(mu_);
    total = backlog;
  }
  if (total == 0) return;
  reply.Send(vt::ModBacklogDrop,
             support::Format("/proc/net/softnet_stat backlog over limit %d", total));
}

void Backlog::Init() {
  support::MutexLock lock(mu_);
  backlog = 0;
}

void Backlog::getBacklog() {
  // Zeroed first, so cpuNum reads 0 while the pass runs and stays 0 when the read or the parse
  // fails.
  cpuNum.store(0);
  auto text = softnet_();
  if (!text) {
    support::Errorln(text.error());
    return;
  }
  auto total = ParseSoftnet(*text);
  if (!total) {
    support::Errorln(total.error());
    return;
  }
  cpuNum.store(total->cpus);
  support::MutexLock lock(mu_);
  // An equal or lower sum (a CPU gone offline) leaves the highest total in place, so only a rise
  // logs.
  if (total->dropped <= backlog) return;
  backlog = total->dropped;
  // Logged under the lock: an overlapping pass that read the same total
  // then finds it stored and stays quiet.
  vt::Log(vt::ModBacklogDrop, "/proc/net/softnet_stat backlog over limit %d", backlog);
}

}  // namespace check
