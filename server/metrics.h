// The daemon's state for Prometheus: a file in the text exposition format
// that node_exporter's textfile collector serves with the host's metrics.
//
// What the file holds (every family with # HELP and # TYPE, no sample with
// a timestamp, which the collector would refuse the whole file for):
//   vantorel_findings{module="ModIfDown",level="error"}      gauge
//     the findings of that module that a Check with all levels would stream
//     now; one series for every module of the table, 0 when it has none, so
//     a finding that goes away reads 0 rather than "no data".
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
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "check/check.h"
#include "support/error.h"
#include "trace/drop_counter.h"
#include "vt/module.h"

namespace server {

// One check's figures as exported.
struct CheckSample {
  std::string name;
  int64_t lastEnd = 0;   // ns since the Unix epoch; 0: no completed pass
  int64_t duration = 0;  // ns
  uint64_t commandFailures = 0;
};

// The state at one moment.
struct MetricsSnapshot {
  std::array<uint64_t, vt::ModCount> findings{};  // by module
  std::vector<CheckSample> checks;
  std::vector<trace::DropCount> kernelDrops;
  std::string version;
};

// Reads the state of handlers, named by names (same order, same length):
// each check's Check, through check::RunCheck, on a reply with all levels
// that counts findings by module and sends nothing to anyone. Holds no lock
// of its own; each check takes its own locks as it does for an RPC call.
MetricsSnapshot CollectMetrics(std::span<check::Handler* const> handlers,
                               std::span<const std::string_view> names);

// The snapshot in the text exposition format, serialised and escaped by
// prometheus-cpp; no sample carries a timestamp.
std::string RenderMetrics(const MetricsSnapshot& snapshot);

// Whether path can be the metrics file. Good: an absolute path whose last
// component ends in ".prom" (what the collector reads) with something
// before it, and that is not an existing directory. Whether its directory
// exists is not asked: that is checked at every write. The error says what
// is wrong, for the self log.
support::Status CheckTextfilePath(const std::string& path);

// Replaces the file at path with text as one step: writes a new file in the
// same directory under a name that does not end in ".prom" (so the
// collector never reads it half-written), mode 0644 (node_exporter runs as
// another user), syncs it and renames it over path. On failure path is left
// as it was and no temporary file stays behind.
support::Status WriteTextfile(const std::string& path, const std::string& text);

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
  void Notify();

 private:
  void run();

  std::function<void()> write_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;  // guarded by mu_
  bool stop_ = false;     // guarded by mu_
  std::thread thread_;
};

// The daemon's export, from its textfile setting: off when path is empty;
// off with one line in the self log when CheckTextfilePath refuses it;
// otherwise a first write is asked for at once, and every Notify leads
// (coalesced) to a fresh file at path, made from the registry's checks, as
// long as its directory exists. A failed
// write is logged when it differs from the last failure logged. Call once,
// after check::Init and before the scheduler and the server start; it also
// makes every check's pass notify.
void StartTextfileExport(const std::string& path);

// Asks the export for a write; nothing when it is off.
void NotifyTextfileExport();

}  // namespace server
