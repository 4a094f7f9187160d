#include "check/tc.h"

#include "check/text.h"
#include "support/logger.h"
#include "support/quote.h"
#include "vt/log.h"
#include "vt/pub.h"

namespace check {

using namespace std::chrono_literals;

std::vector<std::string_view> TcLines(std::string_view text) {
  std::vector<std::string_view> out;
  std::string_view current;  // the last qdisc line, if it counts
  ForEachLine(text, LastLine::kSkipUnterminated, [&](std::string_view line) {
    if (line.starts_with("qdisc")) {
      // The word and its blank, then the kind and the handle: the kernel's
      // own default qdiscs have handle 0.
      std::string_view rest = line.substr(std::min<size_t>(6, line.size()));
      bool isDefault = rest.starts_with("noqueue 0") || rest.starts_with("pfifo_fast 0");
      current = isDefault ? std::string_view() : line;
    }
    if (!current.empty()) out.push_back(current);
    return true;
  });
  return out;
}

Source Tc::TcCommand() { return CommandSource(kTimeout, "bash", {"-c", "tc qdisc show"}); }

Tc::Tc(int64_t seconds, Source qdiscs) : Periodic(seconds), qdiscs_(std::move(qdiscs)) {}

void Tc::Check(vt::Reply& reply) {
  if ((vt::ModLevel(vt::ModTcOn) & reply.Level) == 0) return;
  if (recentTimeout_.Skip()) return;
  auto text = qdiscs_();
  recentTimeout_.Record(text);
  if (!text) {
    support::Errorln(text.error());
    return;
  }
  for (std::string_view line : TcLines(*text)) reply.Send(vt::ModTcOn, std::string(line));
}

void Tc::Init() {
  support::MutexLock guard(mu_);
  filter = {};
}

void Tc::pass() {
  const uint64_t taken = order_.Take();
  auto text = qdiscs_();
  recentTimeout_.Record(text);
  if (!text) {
    support::Errorln(text.error());
    return;
  }
  if (!text->empty() && !text->starts_with("qdisc") && text->find("\nqdisc") == std::string::npos) {
    // Not tc's listing (every device has a qdisc line): keep the last one.
    support::Errorln("tc qdisc show printed no qdisc: " + support::QuoteOutside(*text, kQuotedLine));
    return;
  }
  std::vector<std::string_view> lines = TcLines(*text);
  std::unordered_set<int64_t> seen;
  seen.reserve(lines.size());
  support::MutexLock guard(mu_);
  if (!order_.Apply(taken)) return;
  for (std::string_view line : lines) {
    int64_t hash = vt::SimpleHash(line);
    seen.insert(hash);
    // Against the previous pass only: a line that appears twice in this
    // pass (a qdisc with a continuation line) is logged twice.
    if (filter.contains(hash)) continue;
    vt::LogText(vt::ModTcOn, std::string(Chomp(line)));
  }
  filter = std::move(seen);
  lines_ = static_cast<uint32_t>(lines.size());
}

FindingCounts Tc::found() {
  FindingCounts counts{};
  support::MutexLock guard(mu_);
  counts[vt::ModTcOn] = lines_;
  return counts;
}

}  // namespace check
