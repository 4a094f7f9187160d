// The daemon's state for Prometheus: a file in the text exposition format
// that node_exporter's textfile collector serves with the host's metrics.
//
// What the file holds (every family with # HELP and # TYPE, no sample with
// a timestamp, which the collector would refuse the whole file for):
//   vantorel_findings{module="ModIfDown",level="error"}      gauge
//     the findings of that module that a Check with all levels would stream
//     now, as the checks' last passes published them; one series for every
//     module of the table, 0 when it has none, so a finding that goes away
//     reads 0 rather than "no data".
//   vantorel_check_interval_seconds{check="route"}           gauge
//     the check's setting in seconds; 0 when it is switched off.
//   vantorel_check_last_run_timestamp_seconds{check="route"} gauge
//   vantorel_check_duration_seconds{check="route"}           gauge
//     the wall-clock end and the length of the check's last completed pass;
//     absent for a check that has not completed one (switched off).
//   vantorel_command_failures_total{check="route"}           counter
//     host commands of the check that failed or timed out since start.
//   vantorel_kernel_drops_total{reason="NETFILTER_DROP"}     counter
//     packets the kernel dropped in the daemon's network namespace since
//     start, by the kernel's drop reason; a series for each reason seen,
//     none while the drop counter is off.
//   vantorel_build_info{version="1.0.0"} 1                   gauge
//
// and, for each watched path a round has probed (none while the watch is
// off; a target no longer in the settings is gone after the restart):
//   vantorel_path_up{target="10.9.0.2"}                      gauge
//     1 when its last probe was answered, 0 when not.
//   vantorel_path_rtt_seconds{target="10.9.0.2"}             gauge
//     the round trip of its last answer; absent before its first.
//   vantorel_path_down_since_seconds{target="10.9.0.2"}      gauge
//     Unix time of the round it went down in; 0 when up.
//   vantorel_path_probes_total{target="10.9.0.2"}            counter
//   vantorel_path_failures_total{target="10.9.0.2",cause="not_sent"} counter
//     its failed probes since the start by cause label, a series for each
//     label seen (watch/path_probe.h).
// A path that is down also counts in vantorel_findings{module="ModPathDown"},
// as Check reports it.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "check/check.h"
#include "support/error.h"
#include "support/mutex.h"
#include "support/replace_file.h"
#include "trace/drop_counter.h"
#include "vt/module.h"
#include "watch/watcher.h"

namespace metrics {

// One check's figures as exported.
struct CheckSample {
  std::string name;
  int64_t lastEnd = 0;   // ns since the Unix epoch; 0: no completed pass
  int64_t duration = 0;  // ns
  uint64_t commandFailures = 0;
  int64_t interval = 0;  // s; 0: switched off
};

// The state at one moment.
struct MetricsSnapshot {
  std::array<uint64_t, vt::ModCount> findings{};  // by module
  std::vector<CheckSample> checks;
  std::vector<trace::DropCount> kernelDrops;
  std::vector<watch::PathSample> paths;  // in the setting's order
  std::string version;
};

// The state that handlers, named by names (same order, same length), have
// published in their stats: what each check's passes found, summed by
// module, and each check's figures. Runs no Check and no command, and waits
// for no pass.
MetricsSnapshot CollectMetrics(std::span<check::Handler* const> handlers,
                               std::span<const std::string_view> names);

// Adds the watched paths to s: their samples, and each path down to the
// findings of ModPathDown.
void AddPaths(MetricsSnapshot& s, std::vector<watch::PathSample> paths);

// The snapshot in the text exposition format, serialised and escaped by
// prometheus-cpp; no sample carries a timestamp.
std::string RenderMetrics(const MetricsSnapshot& snapshot);

// Whether path can be the metrics file. Good: an absolute path without "."
// or ".." components whose last component ends in ".prom" (what the
// collector reads) with something before it, and that is not an existing
// directory. Whether its directory exists is not asked: that is checked at
// every write. The error says what is wrong, for the self log, with the path
// quoted.
support::Status CheckTextfilePath(const std::string& path);

// What the self log says of a write of the file at path that failed, after
// "textfile export: ": the replace's own message, but for a refusal, which
// names the textfile directory and the export: "textfile directory /x: /x
// is a symbolic link, which the export does not follow; nothing is written",
// "textfile directory /x (owner 0, mode 0777) may be written to by someone
// other than root; nothing is written there" (paths quoted as outside text).
std::string TextfileFailureText(const support::ReplaceError& failure, const std::string& path);

// Coalesces requests for a write into at most one write a second. The first
// Notify after a quiet spell writes after a short settling delay (the rest
// of a Check's passes come in meanwhile); a Notify while a write is waiting
// or under way leads to one more write, a second after the previous one
// began, so the last state is always written. write runs on the coalescer's
// own thread, never on a caller's, with no lock held; its pauses are on
// support::GetClock().
class Coalescer {
 public:
  static constexpr std::chrono::milliseconds kSettle{200};
  static constexpr std::chrono::seconds kMinGap{1};

  explicit Coalescer(std::function<void()> write);
  // Waits for a write under way and stops; a pending one is dropped.
  ~Coalescer();
  Coalescer(const Coalescer&) = delete;
  Coalescer& operator=(const Coalescer&) = delete;

  // Asks for a write. Never blocks on a write; any thread.
  void Notify() EXCLUDES(mu_);

 private:
  void run() EXCLUDES(mu_);

  std::function<void()> write_;
  support::Mutex mu_;
  std::condition_variable cv_;
  bool pending_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// The daemon's export, from its textfile setting: off when path is empty;
// off with one line in the self log when CheckTextfilePath refuses it;
// otherwise a first write is asked for at once, and every Notify leads
// (coalesced) to a fresh file at path, rendered from what the registry's
// checks published, as long as its directory exists. Before the first write
// into the directory, what an earlier daemon left there is removed
// (RemoveTextfileLeftovers). A failing write is one self-log line when it
// begins to fail, and again only when it fails another way (another step or
// errno), and one line when a write succeeds again. Call once, after
// check::Init and before the scheduler and the server start; it also makes
// every check's pass notify.
void StartTextfileExport(const std::string& path);

// Asks the export for a write; nothing when it is off. The watch asks
// after each round; the file then also holds what watch::DaemonWatcher()
// knows.
void NotifyTextfileExport();

}  // namespace metrics
