#include "check/conntrack.h"

#include <charconv>

#include "check/command.h"
#include "support/format.h"
#include "support/logger.h"
#include "vt/conf.h"
#include "vt/log.h"

namespace check {

std::optional<ConntrackFinding> ClassifyConntrack(int64_t count, int64_t max) {
  std::string text = support::Sprintf("nf_conntrack_count = %lld, nf_conntrack_max = %lld",
                                      static_cast<long long>(count), static_cast<long long>(max));
  if (count >= max) return ConntrackFinding{vt::ModConntrackFull, std::move(text)};
  // 0.8 of max, truncated toward zero: max 7 gives 5, max 1 gives 0.
  auto near = static_cast<int64_t>(static_cast<double>(max) * 0.8);
  if (count >= near) return ConntrackFinding{vt::ModConntrackNearFull, std::move(text)};
  return std::nullopt;
}

support::Result<int64_t> ParseConntrackValue(const std::string& output) {
  std::string_view digits = output;
  if (!digits.empty() && digits.back() == '\n') digits.remove_suffix(1);
  std::string_view quoted = digits;
  auto fail = [&](const char* why) {
    return support::Fail("parsing \"" + std::string(quoted) + "\": " + why);
  };
  // from_chars takes a leading '-' but not '+'.
  bool plus = !digits.empty() && digits.front() == '+';
  if (plus) digits.remove_prefix(1);
  if (digits.empty() || (plus && digits.front() == '-')) return fail("invalid syntax");
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
  if (ec == std::errc::result_out_of_range) return fail("value out of range");
  if (ec != std::errc() || end != digits.data() + digits.size()) return fail("invalid syntax");
  return value;
}

Conntrack::Conntrack(std::string countPath, std::string maxPath)
    : connsleep(static_cast<int64_t>(vt::Cfg().nf_conntrack) * 1000000000),
      countPath_(std::move(countPath)),
      maxPath_(std::move(maxPath)) {}

void Conntrack::Check(vt::Reply& reply) {
  auto finding = ClassifyConntrack(connTrackCount.load(), connTrackMax.load());
  if (finding) reply.Send(finding->mod, std::move(finding->text));
}

void Conntrack::Init() {}

bool Conntrack::IsSleep() { return Sleeping(connsleep, connlast.load()); }

void Conntrack::Perform() {
  if (connsleep == 0) return;
  nfConnTrack();
  connlast.store(NowNanos());
}

void Conntrack::readValue(const std::string& path, std::atomic<int64_t>& field) {
  // A plain cat: /proc counters answer at once, so no time-out is needed.
  auto output = CommandStdout("cat", {path});
  if (!output) {
    support::Errorln(output.error());
    return;
  }
  auto value = ParseConntrackValue(*output);
  if (!value) {
    support::Errorln(value.error(), *output);
    return;
  }
  field.store(*value);
}

void Conntrack::nfConnTrack() {
  readValue(countPath_, connTrackCount);
  readValue(maxPath_, connTrackMax);
  auto finding = ClassifyConntrack(connTrackCount.load(), connTrackMax.load());
  if (finding) vt::LogText(finding->mod, finding->text);
}

}  // namespace check
