#include "check/sysctl.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "check/interface.h"
#include "support/logger.h"
#include "support/quote.h"
#include "vt/log.h"
#include "vt/module.h"
#include "vt/pub.h"

namespace check {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTwRecycleKey = "net.ipv4.tcp_tw_recycle ";
constexpr std::string_view kTwRecycleOff = " 0";

// The per-interface key prefixes of the expected-values file and the names
// that follow the host's interfaces for each.
struct InterfacePrefix {
  std::string_view prefix;
  bool withAll;  // conf has an "all" entry; neigh has none
};
constexpr InterfacePrefix kInterfacePrefixes[] = {
    {"net.ipv4.conf.###", true},
    {"net.ipv4.neigh.###", false},
    {"net.ipv6.conf.###", true},
    {"net.ipv6.neigh.###", false},
};

std::string& defaultPathOverride() {
  static std::string path;
  return path;
}

}  // namespace

std::optional<std::pair<std::string_view, std::string_view>> SplitSysctlLine(
    std::string_view line) {
  if (!line.starts_with("net")) return std::nullopt;
  size_t eq = line.find('=');
  if (eq == std::string_view::npos || line.find('=', eq + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair{line.substr(0, eq), line.substr(eq + 1)};
}

std::vector<std::string> ExpandInterfaceKey(std::string_view key,
                                            const std::vector<std::string>& interfaces) {
  std::vector<std::string> keys;
  for (const InterfacePrefix& p : kInterfacePrefixes) {
    if (!key.starts_with(p.prefix)) continue;
    std::string_view head = key.substr(0, p.prefix.size() - 3);
    std::string_view tail = key.substr(p.prefix.size());
    auto add = [&](std::string_view name) {
      std::string k;
      k.reserve(head.size() + name.size() + tail.size());
      k.append(head).append(name).append(tail);
      keys.push_back(std::move(k));
    };
    for (const std::string& name : interfaces) add(name);
    if (p.withAll) add("all");
    add("default");
    break;
  }
  return keys;
}

VtSysctl::VtSysctl(int64_t seconds, const std::vector<std::string>& interfaces,
                   const std::string& defaultPath, Source current)
    : Periodic(seconds), current_(std::move(current)), interfaces_(interfaces) {
  loadDefault(defaultPath);
}

void VtSysctl::loadDefault(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    support::Fatalln(" get sysctlDefault info error:", support::ErrnoError("stat " + path, errno));
    return;
  }
  if (st.st_size > kSysctlDefaultMaxSize) support::Fatalln("sysctlDefault size exceed limit");
  auto text = ReadWholeFile(path);
  if (!text) {
    support::Errorln(text.error());
    return;
  }
  support::Trace();
  ForEachSysctl(*text, [this](std::string_view key, std::string_view value) {
    if (!netCardCfg(key, value)) setEntry(std::string(key), vt::SimpleHash(value));
  });
}

void VtSysctl::setEntry(std::string key, int64_t h) {
  // A later line replaces the entry: an explicit per-interface line after
  // its "###" line overrides it for that interface.
  auto [it, added] = ctl.try_emplace(std::move(key), h);
  if (!added) {
    it->second.dflt = h;
    it->second.cur.store(h, std::memory_order_relaxed);
  }
}

bool VtSysctl::netCardCfg(std::string_view key, std::string_view value) {
  std::vector<std::string> keys = ExpandInterfaceKey(key, interfaces_);
  if (keys.empty()) return false;
  int64_t h = vt::SimpleHash(value);
  for (std::string& k : keys) setEntry(std::move(k), h);
  return true;
}

void VtSysctl::Check(vt::Reply& reply) {
  std::shared_lock guard(lock);
  for (const std::string& text : diff) reply.Send(vt::ModSysctlChanged, text);
  if (!IsSameConf(kTwRecycleKey, kTwRecycleOff)) {
    reply.Send(vt::ModTcpTwRecycle, "The net.ipv4.tcp_tw_recycle configuration changed");
  }
}

void VtSysctl::Init() {
  openTw.store(false);
  needInit.store(true);
}

bool VtSysctl::IsSameConf(std::string_view key, std::string_view value) const {
  auto it = ctl.find(key);
  if (it == ctl.end()) return false;
  return vt::SimpleHash(value) == it->second.cur.load(std::memory_order_relaxed);
}

void VtSysctl::pass() {
  uint64_t taken = order_.Take();
  auto output = current_();
  {
    std::unique_lock guard(lock);
    loadCurrent(output, taken);
  }
  tcpRecycle();
}

void VtSysctl::loadCurrent(const support::Result<std::string>& output, uint64_t taken) {
  if (!output) {
    support::Errorln(output.error());
    return;
  }
  if (!output->empty()) {
    bool any = false;
    ForEachLine(*output, LastLine::kSkipUnterminated, [&](std::string_view line) {
      any = SplitSysctlLine(Chomp(line)).has_value();
      return !any;
    });
    if (!any) {
      // Not sysctl's listing (every host has net.* parameters): keep the
      // last good reading.
      support::Errorln("sysctl -a printed no net parameter: " +
                       support::QuoteOutside(*output, kQuotedLine));
      return;
    }
  }
  if (!order_.Apply(taken)) return;
  bool logAll = needInit.exchange(false);
  std::vector<std::string> fresh;
  support::Trace();
  ForEachSysctl(*output, [&](std::string_view key, std::string_view value) {
    int64_t h = vt::SimpleHash(value);
    auto it = ctl.find(key);
    if (it == ctl.end()) {
      support::Infof("miss:%s = %s", support::QuoteOutside(key, kQuotedLine),
                     support::QuoteOutside(value, kQuotedLine));
      return;
    }
    sysctlCfg& entry = it->second;
    if (h != entry.dflt) {
      std::string text = "sysctl has changed,current sysctl: ";
      text.append(key).append("=").append(value);
      fresh.push_back(std::move(text));
      if (logAll) {
        vt::Log(vt::ModSysctlChanged, "sysctl has changed,current sysctl:%s=%s", key, value);
        entry.cur.store(h, std::memory_order_relaxed);
      }
    }
    if (h != entry.cur.load(std::memory_order_relaxed)) {
      vt::Log(vt::ModSysctlChanged, "sysctl has changed,current sysctl:%s=%s", key, value);
      entry.cur.store(h, std::memory_order_relaxed);
    }
  });
  diff.swap(fresh);
}

void VtSysctl::tcpRecycle() {
  // Passes overlap, so the flag is flipped with one exchange: of two passes
  // that see the same state, only one logs it.
  if (!IsSameConf(kTwRecycleKey, kTwRecycleOff)) {
    bool wasOff = false;
    if (openTw.compare_exchange_strong(wasOff, true)) {
      vt::Log(vt::ModTcpTwRecycle, "The net.ipv4.tcp_tw_recycle=1");
    }
  } else {
    bool wasOn = true;
    if (openTw.compare_exchange_strong(wasOn, false)) {
      vt::Log(vt::ModTcpTwRecycle, "The net.ipv4.tcp_tw_recycle=0");
    }
  }
}

void SetSysctlDefaultPath(std::string path) { defaultPathOverride() = std::move(path); }

std::string SysctlDefaultPath() {
  const std::string& path = defaultPathOverride();
  return path.empty() ? kSysctlDefaultPath : path;
}

bool IsSameConf(std::string_view key, std::string_view value) {
  return SingleSysctl().IsSameConf(key, value);
}

}  // namespace check
