/*
 * Compares the kernel's net.* parameters, as one run of a source prints them, with expected values
 * loaded from a file. Construction loads the file line by line through addLine, then seal sorts
 * the entries by key hash and keeps only the last line's entry for each key. Each pass runs the
 * source outside the lock, then loadCurrent, under the exclusive lock, updates each entry's last
 * seen hash and rebuilds the drift list; tcpRecycle then logs on/off transitions. Check copies the
 * drift list under the shared lock, while IsSameConf reads the fixed table and atomic hashes
 * without the lock. A value whose /proc/sys file only its owner may read is shown as "<hidden>".
 */
#include "check/sysctl.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <chrono>

#include "check/interface.h"
#include "support/file.h"
#include "support/logger.h"
#include "support/quote.h"
#include "vt/log.h"
#include "vt/module.h"
#include "vt/pub.h"

namespace check {
namespace {

using namespace std::chrono_literals;

// Raw forms as SplitSysctlLine leaves them: the key keeps its trailing blank and the value its
// leading one.
constexpr std::string_view kTwRecycleKey = "net.ipv4.tcp_tw_recycle ";
constexpr std::string_view kTwRecycleOff = " 0";

// The per-interface key prefixes of the expected-values file and the names
// that follow the host's interfaces for each.
struct InterfacePrefix {
  std::string_view prefix;
  bool withAll;  // conf has an "all" entry; neigh has none
};
// Each prefix ends in the three-character "###" placeholder, which callers cut off with size() -
// 3.
constexpr InterfacePrefix kInterfacePrefixes[] = {
    {"net.ipv4.conf.###", true},
    {"net.ipv4.neigh.###", false},
    {"net.ipv6.conf.###", true},
    {"net.ipv6.neigh.###", false},
};

// The per-interface prefix that key begins with, or nullptr.
const InterfacePrefix* interfacePrefix(std::string_view key) {
  // No prefix begins another, so at most one entry can match.
  for (const InterfacePrefix& p : kInterfacePrefixes) {
    if (key.starts_with(p.prefix)) return &p;
  }
  return nullptr;
}

// The hash only orders and narrows the search; textIs must still confirm the text, since different
// keys may share a hash.
uint64_t KeyHash(std::string_view key) { return std::hash<std::string_view>{}(key); }

// Empty means no override; SysctlDefaultPath then falls back to kSysctlDefaultPath.
std::string& defaultPathOverride() {
  static std::string path;
  return path;
}

}  // namespace

std::optional<std::pair<std::string_view, std::string_view>> SplitSysctlLine(
    std::string_view line) {
  if (!line.starts_with("net")) return std::nullopt;
  size_t eq = line.find('=');
  // A second "=" rejects the line, so a value containing "=" is never tracked.
  if (eq == std::string_view::npos || line.find('=', eq + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair{line.substr(0, eq), line.substr(eq + 1)};
}

std::vector<std::string> ExpandInterfaceKey(std::string_view key,
                                            const std::vector<std::string>& interfaces) {
  std::vector<std::string> keys;
  const InterfacePrefix* p = interfacePrefix(key);
  if (p == nullptr) return keys;
  // For "net.ipv4.conf.###.rp_filter " the prefix is 17 characters long: head is "net.ipv4.conf."
  // (14) and tail is ".rp_filter ".
  std::string_view head = key.substr(0, p->prefix.size() - 3);
  std::string_view tail = key.substr(p->prefix.size());
  auto add = [&](std::string_view name) {
    std::string k;
    k.reserve(head.size() + name.size() + tail.size());
    k.append(head).append(name).append(tail);
    keys.push_back(std::move(k));
  };
  for (const std::string& name : interfaces) add(name);
  if (p->withAll) add("all");
  add("default");
  return keys;
}

std::string SysctlPath(std::string_view key) {
  const size_t first = key.find_first_not_of(" \t");
  // An empty or all-blank key gives the bare root directory.
  if (first == std::string_view::npos) return "/proc/sys/";
  key = key.substr(first, key.find_last_not_of(" \t") - first + 1);
  std::string path = "/proc/sys/";
  // Swaps the two separators: "eth0/100" becomes "eth0.100" and each key "." becomes a path "/".
  for (char c : key) path += c == '.' ? '/' : c == '/' ? '.' : c;
  return path;
}

namespace {

// Whether path's mode keeps its reading to its owner; nothing when it does
// not exist.
std::optional<bool> ownerOnly(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    // Any stat failure other than a missing path counts as owner-only, so the value stays hidden.
    return true;
  }
  return (st.st_mode & (S_IRGRP | S_IROTH)) == 0;
}

}  // namespace

bool IsSecretSysctl(std::string_view key) {
  std::string path = SysctlPath(key);
  // An existing file decides on its own; only a missing one falls through to the "default" lookup.
  if (auto secret = ownerOnly(path)) return *secret;
  // /proc/sys/net/ipv6/conf/NAME/stable_secret: try NAME = default.
  for (std::string_view dir : {"/proc/sys/net/ipv4/conf/", "/proc/sys/net/ipv6/conf/",
                               "/proc/sys/net/ipv4/neigh/", "/proc/sys/net/ipv6/neigh/"}) {
    if (!path.starts_with(dir)) continue;
    size_t slash = path.find('/', dir.size());
    if (slash == std::string::npos) return false;
    // ".../ipv6/conf/vtgone0/stable_secret" is looked up as ".../ipv6/conf/default/stable_secret";
    // if that is missing too, the key is not secret.
    return ownerOnly(std::string(dir) + "default" + path.substr(slash)).value_or(false);
  }
  return false;
}

std::string ShownSysctlValue(std::string_view value, bool secret) {
  if (!secret) return std::string(value);
  size_t text = value.find_first_not_of(" \t");
  // Leading blanks are kept so the output still lines up with sysctl's: " abc" gives " <hidden>".
  return std::string(value.substr(0, text == std::string_view::npos ? value.size() : text)) + "<hidden>";
}

VtSysctl::VtSysctl(int64_t seconds, const std::vector<std::string>& interfaces,
                   const std::string& defaultPath, Source current)
    : Periodic(seconds), current_(std::move(current)), names_(interfaces) {
  // addLine and seal index names_, relying on "all" and "default" being its last two entries.
  names_.push_back("all");
  names_.push_back("default");
  loadDefault(defaultPath);
}

void VtSysctl::loadDefault(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // If Fatalln returns, the table stays empty.
    support::Fatalln(" get sysctlDefault info error:", support::ErrnoError("stat " + path, errno));
    return;
  }
  // There is no return, so when Fatalln returns the oversized file is read all the same.
  if (st.st_size > kSysctlDefaultMaxSize) support::Fatalln("sysctlDefault size exceed limit");
  auto text = support::ReadFile(path);
  if (!text) {
    support::Errorln(text.error());
    return;
  }
  support::Trace();
  std::string scratch;
  ForEachSysctl(*text, [&](std::string_view key, std::string_view value) {
    addLine(key, value, scratch);
  });
  // seal must run before any find, because find binary-searches the sorted table.
  seal();
}

void VtSysctl::addLine(std::string_view key, std::string_view value, std::string& scratch) {
  // The last seen hash starts equal to the expected one, so a key that matches on the first pass
  // logs nothing.
  int64_t h = vt::SimpleHash(value);
  // This is the index the Pattern pushed below will take.
  auto pattern = static_cast<uint32_t>(patterns_.size());
  auto add = [&](uint32_t name, std::string_view text) {
    ctl.push_back(sysctlCfg{KeyHash(text), pattern, name, h, h});
  };
  const InterfacePrefix* p = interfacePrefix(key);
  if (p == nullptr) {
    patterns_.push_back(Pattern{std::string(key), {}});
    add(kNoName, key);
    return;
  }
  std::string_view head = key.substr(0, p->prefix.size() - 3);
  std::string_view tail = key.substr(p->prefix.size());
  patterns_.push_back(Pattern{std::string(head), std::string(tail)});
  // names_ ends with "all", "default"; neigh keys have no "all".
  const uint32_t interfaces = static_cast<uint32_t>(names_.size() - 2);
  for (uint32_t n = 0; n < names_.size(); n++) {
    if (n == interfaces && !p->withAll) continue;
    // The full text is built only to hash it; the entry keeps indices instead.
    scratch.assign(head).append(names_[n]).append(tail);
    add(n, scratch);
  }
}

void VtSysctl::seal() {
  // Stable: entries of one key stay in file order, so the last is the
  // later line's, which overrides (an explicit per-interface line after
  // its "###" line).
  std::stable_sort(ctl.begin(), ctl.end(), [](const sysctlCfg& a, const sysctlCfg& b) {
    return a.keyHash < b.keyHash;
  });
  std::string text;
  auto keep = ctl.begin();
  for (auto it = ctl.begin(); it != ctl.end(); ++it) {
    bool overridden = false;
    // Only the run of equal hashes is scanned, and textIs keeps apart different keys that collide.
    // An entry with a later twin is dropped, and keep compacts the survivors in place.
    for (auto later = it + 1; later != ctl.end() && later->keyHash == it->keyHash; ++later) {
      const Pattern& lp = patterns_[later->pattern];
      text.assign(lp.head).append(later->name == kNoName ? "" : names_[later->name]).append(lp.tail);
      if (textIs(*it, text)) {
        overridden = true;
        break;
      }
    }
    if (!overridden) *keep++ = *it;
  }
  ctl.erase(keep, ctl.end());
  // The table never grows after this, so spare capacity is released.
  ctl.shrink_to_fit();
  patterns_.shrink_to_fit();
}

bool VtSysctl::textIs(const sysctlCfg& entry, std::string_view key) const {
  const Pattern& p = patterns_[entry.pattern];
  std::string_view name = entry.name == kNoName ? std::string_view() : names_[entry.name];
  // Checking the length first lets the three part comparisons cover the whole key exactly.
  return key.size() == p.head.size() + name.size() + p.tail.size() && key.starts_with(p.head) &&
         key.substr(p.head.size(), name.size()) == name && key.ends_with(p.tail);
}

const VtSysctl::sysctlCfg* VtSysctl::find(std::string_view key) const {
  uint64_t h = KeyHash(key);
  auto it = std::lower_bound(ctl.begin(), ctl.end(), h,
                             [](const sysctlCfg& e, uint64_t v) { return e.keyHash < v; });
  // After seal each key text has at most one entry; the loop only steps past colliding hashes.
  for (; it != ctl.end() && it->keyHash == h; ++it) {
    if (textIs(*it, key)) return &*it;
  }
  return nullptr;
}

void VtSysctl::Check(vt::Reply& reply) {
  // Sent from a copy: a caller that reads slowly must not hold up the passes.
  std::vector<std::string> texts;
  {
    support::ReaderLock guard(lock);
    texts = diff;
  }
  for (std::string& text : texts) reply.Send(vt::ModSysctlChanged, std::move(text));
  // An untracked key counts as not the same, so a missing tcp_tw_recycle line is reported.
  if (!IsSameConf(kTwRecycleKey, kTwRecycleOff)) {
    reply.Send(vt::ModTcpTwRecycle, "The net.ipv4.tcp_tw_recycle configuration changed");
  }
}

void VtSysctl::Init() {
  // With openTw false, an "on" state logs again. needInit makes the next applied reading log every
  // drift.
  openTw.store(false);
  needInit.store(true);
}

bool VtSysctl::IsSameConf(std::string_view key, std::string_view value) const {
  const sysctlCfg* entry = find(key);
  if (entry == nullptr) return false;
  return vt::SimpleHash(value) == load(*entry);
}

void VtSysctl::pass() {
  // The ticket is taken before the run, so readings are ordered by when they started.
  uint64_t taken = order_.Take();
  auto output = current_();
  {
    support::WriterLock guard(lock);
    loadCurrent(output, taken);
  }
  tcpRecycle();
}

void VtSysctl::loadCurrent(const support::Result<std::string>& output, uint64_t taken) {
  // A failed run changes neither diff nor needInit.
  if (!output) {
    support::Errorln(output.error());
    return;
  }
  // Empty output skips the net check and goes on to empty diff.
  if (!output->empty()) {
    bool any = false;
    ForEachLine(*output, LastLine::kSkipUnterminated, [&](std::string_view line) {
      // Returning false stops the scan at the first line that splits.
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
  // Dropping here comes before needInit is consumed, so the logging it asks for waits for an
  // applied reading.
  if (!order_.Apply(taken)) return;
  bool logAll = needInit.exchange(false);
  std::vector<std::string> fresh;
  support::Trace();
  ForEachSysctl(*output, [&](std::string_view key, std::string_view value) {
    int64_t h = vt::SimpleHash(value);
    const sysctlCfg* found = find(key);
    if (found == nullptr) {
      // Most of a listing is misses where the file holds few keys: look at
      // a key's file only when the line is written.
      if (support::SelfLogLevel() <= 1) {
        support::Infof("miss:%s = %s", support::QuoteOutside(key, kQuotedLine),
                       support::QuoteOutside(ShownSysctlValue(value, IsSecretSysctl(key)), kQuotedLine));
      }
      return;
    }
    const sysctlCfg& entry = *found;
    // The value as written, worked out once for the key's lines.
    std::optional<std::string> shown;
    auto show = [&]() -> const std::string& {
      if (!shown) shown = ShownSysctlValue(value, IsSecretSysctl(key));
      return *shown;
    };
    // Drift is measured against the expected value and re-listed on every pass. With logAll the
    // drift is logged here and cur is set, so the check below stays quiet.
    if (h != entry.dflt) {
      std::string text = "sysctl has changed,current sysctl: ";
      text.append(key).append("=").append(show());
      fresh.push_back(std::move(text));
      if (logAll) {
        vt::Log(vt::ModSysctlChanged, "sysctl has changed,current sysctl:%s=%s", key, show());
        store(entry, h);
      }
    }
    // Logs each change of value: expected 0, seen 1 logs once; 1 again logs nothing; back to 0
    // logs once more.
    if (h != load(entry)) {
      vt::Log(vt::ModSysctlChanged, "sysctl has changed,current sysctl:%s=%s", key, show());
      store(entry, h);
    }
  });
  // Keys missing from this output drop out of the drift list.
  diff.swap(fresh);
}

void VtSysctl::tcpRecycle() {
  // Passes overlap, so the flag is flipped with one exchange: of two passes
  // that see the same state, only one logs it.
  if (!IsSameConf(kTwRecycleKey, kTwRecycleOff)) {
    bool wasOff = false;
    // Only the transition from off to on logs, whichever pass wins the exchange.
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
  // The first call builds the single instance.
  return SingleSysctl().IsSameConf(key, value);
}

}  // namespace check
