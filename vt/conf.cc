#include "vt/conf.h"

#include <algorithm>
#include <utility>

#include "support/conf.h"
#include "support/logger.h"
#include "support/quote.h"
#include "support/stdlog.h"

namespace vt {

namespace {

// An operator's text in a self-log line: quoted, and cut well short of a
// line that floods the log.
constexpr size_t kQuotedEntry = 80;

std::string Quoted(std::string_view text) { return "\"" + support::QuoteOutside(text, kQuotedEntry) + "\""; }

const char* AddressWhy(support::AddressError why) {
  switch (why) {
    case support::AddressError::kTooLong: return "longer than 64 bytes";
    case support::AddressError::kNeedsScope: return "a link-local address needs %INTERFACE";
    case support::AddressError::kUnknownScope: return "no such interface";
    case support::AddressError::kScopeNotAllowed: return "only a link-local IPv6 address takes %INTERFACE";
    case support::AddressError::kUnparsable: break;
  }
  return "not an IPv4 or IPv6 address";
}

}  // namespace

WatchTargets ParseWatchTargets(std::string_view value) {
  WatchTargets out;
  if (support::TrimSpace(value).empty()) return out;
  size_t past = 0;  // parsable entries beyond the limit
  for (size_t start = 0;;) {
    size_t comma = value.find(',', start);
    std::string_view entry = support::TrimSpace(value.substr(start, comma == std::string_view::npos ? value.npos : comma - start));
    support::AddressError why{};
    if (auto a = support::ParseAddress(entry, &why); !a) {
      out.complaints.push_back("watch entry " + Quoted(entry) + " skipped: " + AddressWhy(why));
    } else if (std::find(out.targets.begin(), out.targets.end(), *a) != out.targets.end()) {
      out.complaints.push_back("watch entry " + Quoted(entry) + " skipped: " + a->String() + " is listed before");
    } else if (out.targets.size() == kMaxWatchTargets) {
      past++;
    } else {
      out.targets.push_back(std::move(*a));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (past > 0) {
    out.complaints.push_back("watch lists more than " + std::to_string(kMaxWatchTargets) + " addresses: the first " +
                             std::to_string(kMaxWatchTargets) + " are watched, " + std::to_string(past) +
                             " more skipped");
  }
  return out;
}

uint32_t ParseWatchInterval(std::string_view value, std::string* complaint) {
  auto n = support::Section(std::string(value)).UInt();
  if (n && (*n == 0 || (*n >= kMinWatchInterval && *n <= kMaxWatchInterval))) return *n;
  *complaint = "watchinterval " + Quoted(value) + " is not 0 (off) or " + std::to_string(kMinWatchInterval) +
               " to " + std::to_string(kMaxWatchInterval) + " seconds; " +
               std::to_string(kDefaultWatchInterval) + " is used";
  return kDefaultWatchInterval;
}

Settings& Cfg() {
  static Settings settings;
  return settings;
}

void CfgInit(const std::string& path) {
  support::SetStdLogForm("vantorel: ", false);
  auto conf = support::Conf::NewConf(path);
  conf.Load();
  Settings& s = Cfg();

  if (auto v = conf.GetSection("logpath").String(); v) {
    s.logpath = *v;
    if (s.logpath.back() != '/') s.logpath.push_back('/');
  } else {
    support::StdPrintln("logpath " + v.error().message);
  }

  std::pair<const char*, uint32_t*> numbers[] = {
      {"number_of_days", &s.number_of_days},
      {"interface", &s.interface},
      {"sysctl", &s.sysctl},
      {"ethtool", &s.ethtool},
      {"arp", &s.arp},
      {"iptables", &s.iptables},
      {"nf_conntrack", &s.nf_conntrack},
      {"route", &s.route},
      {"tcp_syn", &s.tcp_syn},
      {"netdev_max_backlog", &s.netdev_max_backlog},
      {"tc", &s.tc},
      {"logLevel", &s.logLevel},
  };
  for (auto [key, field] : numbers) {
    if (auto v = conf.GetSection(key).UInt(); v) {
      *field = *v;
    } else {
      support::StdPrintln(v.error().message);
    }
  }
  // Files from before the export have no such key and keep the default;
  // an empty value is an operator turning the export off.
  if (conf.Has("textfile")) s.textfile = conf.GetSection("textfile").value();
  // Also new: a missing key keeps the default. Read without Section::Bool,
  // which echoes every value it reads on standard error.
  for (auto [key, field] : {std::pair<const char*, bool*>{"kerneldrops", &s.kerneldrops}, {"nfttrace", &s.nfttrace}}) {
    if (!conf.Has(key)) continue;
    const std::string v = conf.GetSection(key).value();
    if (v == "true" || v == "false") {
      *field = v == "true";
    } else {
      support::StdPrintln(std::string(key) + " " + v + " can't parse the bool type.");
    }
  }
  support::SetSelfLogLevel(s.logLevel);
  // New keys, read after the level is set: their complaints go to the self
  // log, where an operator looking for a watch that is not there looks.
  // A missing key keeps the default, without a complaint.
  if (conf.Has("watch")) {
    WatchTargets parsed = ParseWatchTargets(conf.GetSection("watch").value());
    s.watch = std::move(parsed.targets);
    for (const std::string& line : parsed.complaints) support::Errorln(line);
  }
  if (conf.Has("watchinterval")) {
    std::string complaint;
    s.watchinterval = ParseWatchInterval(conf.GetSection("watchinterval").value(), &complaint);
    if (!complaint.empty()) support::Errorln(complaint);
  }
  conf.Close();
}

}  // namespace vt
