// VtSysctl: the kernel's net.* parameters (`sysctl -a`) against the
// expected values in /etc/vantorel/sysctlDefault.
//
// Every parameter whose current value differs from its expected one is a
// drift: logged when it first shows or changes ("sysctl has changed,current
// sysctl:KEY=VALUE", ModSysctlChanged, info log) and reported on every
// Check ("sysctl has changed,current sysctl: KEY=VALUE", one blank more).
// net.ipv4.tcp_tw_recycle is watched on its own: anything but " 0", or a
// file that does not track it, is "The net.ipv4.tcp_tw_recycle=1"
// (ModTcpTwRecycle, warning log), logged once a day.
//
// Values are held as their vt::SimpleHash; keys and values are compared
// raw, blanks included, so the file must be written as `sysctl -a` prints:
// "net.ipv4.ip_forward = 0".
//
// Some keys are secrets that only root may read (net.ipv4.tcp_fastopen_key
// forges Fast Open cookies, net.ipv6.conf.*.stable_secret gives away the
// host's stable addresses); the daemon, running as root, sees them. Their
// values never leave it: a drift of such a key (one an operator listed by
// hand: the generated file leaves them out) reads "KEY= <hidden>" in the
// log and on Check, and so does the self log's "miss:" line.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check/check.h"
#include "check/sequence.h"
#include "check/source.h"
#include "check/text.h"
#include "support/mutex.h"

namespace check {

inline constexpr const char* kSysctlDefaultPath = "/etc/vantorel/sysctlDefault";
// The largest expected-values file accepted; one byte more ends start-up.
inline constexpr int64_t kSysctlDefaultMaxSize = 5242880;

// One line of `sysctl -a` (procps-ng 4.0.2) or of the expected-values file,
// without its line feed, cut into key and value at its one "=":
//
//   net.ipv4.ip_forward = 0                 key "net.ipv4.ip_forward ", value " 0"
//   net.ipv4.tcp_mem = 287862	383818	575724  (tabs belong to the value)
//   net.ipv4.conf.###.rp_filter = 1         (expanded per interface)
//
// Nothing is trimmed. Nothing for a line that does not begin with "net" or
// does not have exactly one "=".
std::optional<std::pair<std::string_view, std::string_view>> SplitSysctlLine(
    std::string_view line);

// Calls fn(key, value) for every line of text that SplitSysctlLine takes,
// in order. A last line without a line feed is not read.
template <typename Fn>
void ForEachSysctl(std::string_view text, Fn&& fn) {
  ForEachLine(text, LastLine::kSkipUnterminated, [&](std::string_view line) {
    if (auto kv = SplitSysctlLine(Chomp(line))) fn(kv->first, kv->second);
    return true;
  });
}

// The keys an expected-values key stands for. A key beginning with
// "net.ipv4.conf.###" or "net.ipv6.conf.###" gives one key per interface
// name, then "all", then "default"; "net.ipv4.neigh.###" and
// "net.ipv6.neigh.###" one per name, then "default". Any other key
// (including one with "###" elsewhere) gives nothing.
std::vector<std::string> ExpandInterfaceKey(std::string_view key,
                                            const std::vector<std::string>& interfaces);

// The file under /proc/sys of a key as sysctl prints it, the blanks
// around it left out: "net.ipv4.conf.eth0/100.rp_filter " is
// /proc/sys/net/ipv4/conf/eth0.100/rp_filter (sysctl writes the "." of an
// interface name as "/", and the file's "/" as ".").
std::string SysctlPath(std::string_view key);

// Whether only root may read key's value: its file under /proc/sys has no
// read permission for group or others (mode 0600, as the kernel gives
// net.ipv4.tcp_fastopen_key, net.ipv6.conf.*.stable_secret and a few
// net.core.bpf_* keys). Decided by the file, so a key a newer kernel adds
// is covered. A per-interface key whose interface has gone since sysctl
// listed it is as secret as the same key of "default"; a key with no file
// at all is not a kernel parameter and not secret. A file that cannot be
// looked at for any other reason counts as secret.
bool IsSecretSysctl(std::string_view key);

// The value as logs and Check show it: itself, or for a secret key its
// leading blanks and "<hidden>" (" 1234-abcd" gives " <hidden>").
std::string ShownSysctlValue(std::string_view value, bool secret);

class VtSysctl final : public Periodic {
 public:
  // seconds: the "sysctl" setting (see Periodic). Loads the expected
  // values from defaultPath, "###" keys expanded over interfaces (with
  // later lines replacing earlier entries). A file that cannot be stat'ed,
  // or is larger than kSysctlDefaultMaxSize, is fatal (Fatalln: exit status
  // 10); at a self-log level of 5 or more the missing file leaves the table
  // empty and the large one is read all the same. A file that cannot be
  // read is reported in the self log and leaves the table empty.
  VtSysctl(int64_t seconds, const std::vector<std::string>& interfaces, const std::string& defaultPath,
           Source current);

  // Each drift text of the last successful pass, in `sysctl -a` order
  // (ModSysctlChanged); then "The net.ipv4.tcp_tw_recycle configuration
  // changed" (ModTcpTwRecycle) unless the parameter is tracked and " 0".
  // Takes the shared lock.
  void Check(vt::Reply& reply) override;

  // The next successful pass logs every drift again, and a tcp_tw_recycle
  // still on is logged again.
  void Init() override;

  // Whether key is tracked and its last seen value hashes like value. Raw
  // forms: ("net.ipv4.conf.all.rp_filter ", " 1"). Takes no lock: the
  // table's keys are fixed after construction and each current value is an
  // atomic word.
  bool IsSameConf(std::string_view key, std::string_view value) const;

 private:
  // One tracked key with its expected and last seen value hashes. The key's
  // text is not held per key: it is its pattern's head, then names_[name]
  // (nothing for kNoName), then the pattern's tail. A "###" line of the
  // file is one pattern for all the keys it expands to.
  struct sysctlCfg {
    uint64_t keyHash;  // std::hash of the whole key text
    uint32_t pattern;  // index into patterns_
    uint32_t name;     // index into names_, or kNoName
    int64_t dflt;      // written only at construction
    // Read and written through std::atomic_ref; written under the
    // exclusive lock.
    alignas(std::atomic_ref<int64_t>::required_alignment) mutable int64_t cur;
  };
  struct Pattern {
    std::string head;
    std::string tail;
  };
  static constexpr uint32_t kNoName = UINT32_MAX;

  // The entry of key, or nullptr.
  const sysctlCfg* find(std::string_view key) const;
  bool textIs(const sysctlCfg& entry, std::string_view key) const;
  static int64_t load(const sysctlCfg& entry) {
    return std::atomic_ref<int64_t>(entry.cur).load(std::memory_order_relaxed);
  }
  static void store(const sysctlCfg& entry, int64_t h) {
    std::atomic_ref<int64_t>(entry.cur).store(h, std::memory_order_relaxed);
  }

  // One pass: `sysctl -a` without the lock (it takes seconds on a host
  // with many interfaces, and RPC calls wait on the lock), then loadCurrent
  // under the exclusive lock, then tcpRecycle.
  void pass() override;
  void loadDefault(const std::string& path);
  // Compares every line of one `sysctl -a` run with its entry. Only a run
  // that succeeded replaces diff: a time-out or a failed run is written to
  // the self log and keeps the last good diff (and needInit). Readings of
  // overlapping passes are applied in the order they were taken: one older
  // than the last applied is dropped, so an old value never comes back as a
  // change.
  void loadCurrent(const support::Result<std::string>& output, uint64_t taken) REQUIRES(lock);
  void tcpRecycle();
  // Adds the entries of one line of the file (load order; sorted later).
  void addLine(std::string_view key, std::string_view value, std::string& scratch);
  // Sorts the entries by key hash; of entries with the same key the one
  // from the later line stays.
  void seal();

  const Source current_;
  mutable support::SharedMutex lock;
  // InterfaceNames at construction, then "all" and "default".
  std::vector<std::string> names_;
  std::vector<Pattern> patterns_;
  // Filled at construction, sorted by keyHash, and never gains or loses a
  // key afterwards, so lookups need no lock; cur is atomic.
  std::vector<sysctlCfg> ctl;
  std::vector<std::string> diff GUARDED_BY(lock);
  ReadingOrder order_;  // `sysctl -a` runs; applied under lock
  std::atomic<bool> openTw{false};
  std::atomic<bool> needInit{false};
};

// The sysctl check's one instance; the first call builds it from
// SingleInterface().InterfaceNames() and loads the expected values (a
// missing file ends start-up with status 10).
VtSysctl& SingleSysctl();

// Whether the check tracks key and its current value equals value. Keys and
// values in their raw form, spaces included: "net.ipv4.conf.all.rp_filter "
// and " 1". Safe from any thread without a lock.
bool IsSameConf(std::string_view key, std::string_view value);

// For tests, before the first SingleSysctl: the expected-values file it
// loads instead of /etc/vantorel/sysctlDefault.
void SetSysctlDefaultPath(std::string path);

// The expected-values file SingleSysctl loads: kSysctlDefaultPath unless a
// test set another.
std::string SysctlDefaultPath();

}  // namespace check
