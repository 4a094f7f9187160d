#include "vt/conf.h"

#include <utility>

#include "support/conf.h"
#include "support/logger.h"
#include "support/stdlog.h"

namespace vt {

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
  conf.Close();
}

}  // namespace vt
