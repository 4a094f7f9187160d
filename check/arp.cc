/*
 * Decides from `arp -n` listings whether an address has a resolved neighbour entry, and runs the
 * periodic check of the ARP entry count against the three gc_thresh values. ArpEntries parses a
 * whole listing at once into a map of views. ArpAnswers takes the listing piece by piece through a
 * LineSplitter and keeps state only for the addresses it was built with. Arp::pass reads the
 * thresholds, then the count, into Readings and logs any ClassifyArp finding. Check classifies
 * those same stored Readings without running any command.
 */
#include "check/arp.h"

#include <cerrno>

#include "support/format.h"
#include "support/logger.h"
#include "vt/log.h"

namespace check {

ArpEntries::ArpEntries(std::string_view listing) {
  // The header's first column is "Address", which no dotted address equals,
  // so it needs no skipping. A last line without its line feed (a listing
  // cut short) still names an entry.
  ForEachLine(listing, LastLine::kKeepUnterminated, [&](std::string_view line) {
    // A line with no first field adds nothing to the map.
    auto address = Field(line, 0);
    if (!address) return true;
    bool complete = line.find("incomplete") == std::string_view::npos;
    // try_emplace keeps the first line's value, and the AND below folds in each later line of the
    // same address: resolved then incomplete gives true && false = false, and so does the reverse
    // order.
    auto [it, added] = resolved_.try_emplace(*address, complete);
    if (!added) it->second = it->second && complete;
    return true;
  });
}

bool ArpEntries::Has(std::string_view address) const {
  auto it = resolved_.find(address);
  // An address that is absent and one with any incomplete line both answer false.
  return it != resolved_.end() && it->second;
}

bool HasArpIn(std::string_view listing, std::string_view address) {
  return ArpEntries(listing).Has(address);
}

Source ArpListing() { return CommandSource(kArpTimeout, "arp", {"-n"}); }

OutputStream ArpStream() { return CommandStream(kArpTimeout, "arp", {"-n"}); }

bool HasArp(const std::string& address, const Source& listing) {
  auto text = listing();
  if (!text) return false;
  return HasArpIn(*text, address);
}

// The listing is consumed as it arrives and never held whole; a failed read answers false before
// Has is asked.
bool HasArp(const std::string& address, const OutputStream& listing) {
  ArpAnswers answers({address});
  if (!answers.Read(listing)) return false;
  return answers.Has(address);
}

bool HasArp(const std::string& address) { return HasArp(address, ArpStream()); }

// Only these addresses get state, and lines naming any other address are dropped in line(), so
// memory follows the wanted set rather than the table size. A repeated address collapses into one
// entry.
ArpAnswers::ArpAnswers(const std::vector<std::string>& addresses) {
  for (const std::string& a : addresses) wanted_.try_emplace(a);
}

void ArpAnswers::line(std::string_view text) {
  auto address = Field(text, 0);
  if (!address) return;
  // The header's first column is "Address", which no dotted address equals.
  auto it = wanted_.find(std::string(*address));
  if (it == wanted_.end()) return;
  it->second.seen = true;
  // resolved only ever goes from true to false, so one incomplete line among several for the
  // address decides the answer, as in ArpEntries.
  if (text.find("incomplete") != std::string_view::npos) it->second.resolved = false;
}

support::Status ArpAnswers::Read(const OutputStream& listing) {
  LineSplitter lines;
  support::Status status = listing([&](std::string_view piece) {
    lines.Feed(piece, [&](std::string_view l) {
      line(l);
      return true;
    });
    return true;
  });
  // Resetting every state discards whatever the lines read before the failure had recorded; read_
  // also stays false, so Has answers false for every address either way.
  if (!status) {
    for (auto& [address, state] : wanted_) state = State{};
    return status;
  }
  // A last line without its line feed (a listing cut short) still names
  // an entry.
  if (!lines.Unterminated().empty()) line(lines.Unterminated());
  // Has tests this flag, so an ArpAnswers that was never read, or whose read failed, answers
  // false.
  read_ = true;
  return {};
}

bool ArpAnswers::Has(std::string_view address) const {
  if (!read_) return false;
  auto it = wanted_.find(std::string(address));
  // seen is required because State starts with resolved = true; without it, an address missing
  // from the listing would count as resolved.
  return it != wanted_.end() && it->second.seen && it->second.resolved;
}

std::optional<ArpFinding> ClassifyArp(std::optional<int64_t> cur, std::optional<int64_t> gc1,
                                      std::optional<int64_t> gc2, std::optional<int64_t> gc3) {
  if (!cur) return std::nullopt;
  struct Row {
    std::optional<int64_t> thresh;
    vt::ModType mod;
    support::FormatString<int64_t, int64_t> format;
  };
  // Rows run from the highest threshold to the lowest, so the most severe one crossed wins: with
  // cur 600 and thresholds 128, 512 and 1024, gc3 fails, gc2 matches and gives ModArpGcThresh2.
  const Row rows[] = {
      {gc3, vt::ModArpFull, "Arp table was used %d,net.ipv4.neigh.default.gc_thresh3 = %d"},
      {gc2, vt::ModArpGcThresh2, "Arp table was used %d,net.ipv4.neigh.default.gc_thresh2 = %d"},
      {gc1, vt::ModArpGcThresh1, "Arp table was used %d,net.ipv4.neigh.default.gc_thresh1 = %d"},
  };
  for (const Row& row : rows) {
    // A threshold never read is skipped rather than treated as 0; the compare is signed, so a
    // threshold of -1 is met by a count of 0.
    if (row.thresh && *cur >= *row.thresh) {
      return ArpFinding{row.mod, support::Format(row.format, *cur, *row.thresh)};
    }
  }
  return std::nullopt;
}

Source ThresholdSource(std::string path, std::chrono::nanoseconds timeout) {
  return [path = std::move(path), timeout]() -> support::Result<std::string> {
    bool missing = false;
    // missing is set only when cat exits 1 and prints its no-such-file message; the error is then
    // tagged ENOENT so that gcThresh can tell this case from any other failure.
    auto output = TickerCommandAnswer(timeout, "cat", {path}, kNumberOutputLimit,
                                      [&missing](int status, std::string_view text) {
                                        missing = status == 1 &&
                                                  text.find(": No such file or directory") != std::string_view::npos;
                                        return missing;
                                      });
    if (!output && missing) output.error().errnum = ENOENT;
    return output;
  };
}

Arp::Arp(int64_t seconds, Source gc1, Source gc2, Source gc3, Source count)
    : Periodic(seconds),
      gc1Source_(std::move(gc1)),
      gc2Source_(std::move(gc2)),
      gc3Source_(std::move(gc3)),
      countSource_(std::move(count)) {}

void Arp::Check(vt::Reply& reply) {
  // Only the stored Readings are used, so this reflects the last pass and runs no command; until a
  // count has been stored, ClassifyArp gives nothing.
  auto finding = ClassifyArp(cur.Load(), gc1_.Load(), gc2_.Load(), gc3_.Load());
  if (finding) reply.Send(finding->mod, std::move(finding->text));
}

// Every pass reads the thresholds afresh before it counts, so the new day
// has them at its first pass; reading them here would make the midnight
// rollover wait on cat.
void Arp::Init() {}

void Arp::pass() {
  // Thresholds are read before the count, so each pass classifies against thresholds from that
  // same pass.
  gcThresh();
  current();
  auto finding = ClassifyArp(cur.Load(), gc1_.Load(), gc2_.Load(), gc3_.Load());
  // Nothing is remembered between passes, so the finding is logged again on every pass while it
  // holds.
  if (finding) vt::LogText(finding->mod, finding->text);
}

void Arp::gcThresh() {
  struct Threshold {
    const Source& source;
    const char* path;
    Reading& value;
  };
  const Threshold thresholds[] = {
      {gc1Source_, kGcThresh1Path, gc1_},
      {gc2Source_, kGcThresh2Path, gc2_},
      {gc3Source_, kGcThresh3Path, gc3_},
  };
  for (const Threshold& t : thresholds) {
    auto output = t.source();
    // ENOENT means a namespace without the threshold files. saidMissing_ lets exactly one pass or
    // thread of this Arp write the warning, and the threshold Reading is left as it was, empty if
    // it was never read.
    if (!output && output.error().errnum == ENOENT) {
      if (!saidMissing_.exchange(true)) {
        support::Warnln(
            "no /proc/sys/net/ipv4/neigh/default in this network namespace (only the host's has "
            "one): the ARP table's thresholds are not watched");
      }
      continue;
    }
    // ReadFileNumber takes a Source, so the output already fetched is wrapped in one instead of
    // running cat a second time.
    const Source reading = [&output] { return output; };
    // A failed or unparsable read stores nothing, so the last good value stays in place.
    if (auto v = ReadFileNumber(reading, t.path)) t.value.Store(*v);
  }
}

void Arp::current() {
  auto lines = ReadNumber(countSource_, "\"arp -n | wc -l\" result is not number: ");
  // A failed or non-numeric count leaves cur at its last good value; a wc -l of 129 stores 128
  // entries.
  if (!lines) return;
  // The first line is the column header. An empty table prints nothing,
  // header included, so 0 lines are 0 entries, not -1.
  cur.Store(*lines > 0 ? *lines - 1 : 0);
}

}  // namespace check
