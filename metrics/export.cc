/*
 * Produces the daemon's Prometheus textfile. CollectMetrics and AddPaths gather a MetricsSnapshot
 * from the check handlers' stats and the watcher's samples. RenderMetrics turns that snapshot into
 * metric families that prometheus-cpp serialises. StartTextfileExport validates the path, creates
 * the single process-wide Export with its Coalescer, registers NotifyTextfileExport as the pass
 * observer and asks for a first write. Each Notify only sets a flag; the coalescer thread waits
 * out the settling delay and the minimum gap, then runs WriteDaemonTextfile, which opens the
 * directory, removes leftovers once, renders and replaces the file, and logs a failure only when
 * its step or errno changes.
 */
#include "metrics/export.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include "support/clock.h"
#include "support/logger.h"
#include "support/quote.h"
#include "support/replace_file.h"

#ifndef VANTORELD_VERSION
// Fallback when the build defines no version; it becomes the version label of vantorel_build_info.
#define VANTORELD_VERSION "unknown"
#endif

namespace metrics {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// The textfile setting comes from a file an operator edits: it reaches the
// self log quoted and cut.
constexpr size_t kQuotedPath = 256;

std::string Quoted(std::string_view path) { return support::QuoteOutside(path, kQuotedPath); }

// Any type other than Counter puts the value in the gauge slot.
ClientMetric Sample(std::vector<ClientMetric::Label> labels, double value, MetricType type) {
  ClientMetric m;
  m.label = std::move(labels);
  if (type == MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  return m;
}

// For "/x/a.prom" this gives "/x"; for "/a.prom" the slash is at 0, which gives "/".
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// rfind's npos plus one wraps to 0, so a path with no slash is returned whole; "/x/a.prom" gives
// "a.prom".
std::string BaseOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// stat follows symbolic links; a missing path or a failing stat reads as not a directory.
bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Each handler's finding counts are added module by module into one total. A handler past the end
// of names is labelled "unknown".
MetricsSnapshot CollectMetrics(std::span<check::Handler* const> handlers,
                               std::span<const std::string_view> names) {
  MetricsSnapshot s;
  s.version = VANTORELD_VERSION;
  s.kernelDrops = trace::DaemonDropCounts();
  for (size_t i = 0; i < handlers.size(); i++) {
    check::PassStats& stats = handlers[i]->Stats();
    check::FindingCounts found = stats.Found();
    for (size_t mod = 0; mod < found.size(); mod++) s.findings[mod] += found[mod];
    s.checks.push_back(CheckSample{
        .name = std::string(i < names.size() ? names[i] : std::string_view("unknown")),
        .lastEnd = stats.lastEnd.load(),
        .duration = stats.duration.load(),
        .commandFailures = stats.commandFailures.load(),
        .interval = stats.interval.load(),
    });
  }
  return s;
}

// Each down path adds one to ModPathDown on top of what the checks reported.
void AddPaths(MetricsSnapshot& s, std::vector<watch::PathSample> paths) {
  for (const watch::PathSample& p : paths) {
    if (!p.up) s.findings[vt::ModPathDown]++;
  }
  s.paths = std::move(paths);
}

namespace {

// The watched paths' families, those with a series.
void AddPathFamilies(const std::vector<watch::PathSample>& paths, std::vector<MetricFamily>& families) {
  MetricFamily up{"vantorel_path_up", "Whether the watched path's last probe was answered.", MetricType::Gauge, {}};
  MetricFamily rtt{"vantorel_path_rtt_seconds", "Round trip of the watched path's last answered probe.",
                   MetricType::Gauge, {}};
  MetricFamily since{"vantorel_path_down_since_seconds",
                     "Unix time at which the watched path went down; 0 while it is up.", MetricType::Gauge, {}};
  MetricFamily probes{"vantorel_path_probes_total", "Probes of the watched path since the start.",
                      MetricType::Counter, {}};
  MetricFamily failures{"vantorel_path_failures_total",
                        "Failed probes of the watched path since the start, by cause.", MetricType::Counter, {}};
  for (const watch::PathSample& p : paths) {
    std::vector<ClientMetric::Label> target = {{"target", p.target}};
    up.metric.push_back(Sample(target, p.up ? 1 : 0, MetricType::Gauge));
    // RTT is exported only when positive, so a path that has never been answered has no series.
    if (p.rttSeconds > 0) rtt.metric.push_back(Sample(target, p.rttSeconds, MetricType::Gauge));
    since.metric.push_back(Sample(target, p.downSinceSeconds, MetricType::Gauge));
    probes.metric.push_back(Sample(target, static_cast<double>(p.probes), MetricType::Counter));
    // One series for each cause label seen.
    for (const auto& [cause, n] : p.failures) {
      failures.metric.push_back(
          Sample({{"target", p.target}, {"cause", cause}}, static_cast<double>(n), MetricType::Counter));
    }
  }
  // Empty families are dropped: for example rtt when no path has been answered, or all five when
  // paths is empty.
  for (MetricFamily* f : {&up, &rtt, &since, &probes, &failures}) {
    if (!f->metric.empty()) families.push_back(std::move(*f));
  }
}

}  // namespace

std::string RenderMetrics(const MetricsSnapshot& s) {
  MetricFamily findings{"vantorel_findings",
                        "Findings of each module that a Check with all levels would report now.",
                        MetricType::Gauge,
                        {}};
  // Index 0 is never exported. Every other module with a nonzero level gets a series even at 0, so
  // a finding that goes away reads 0.
  for (vt::ModType mod = 1; mod < vt::ModCount; mod++) {
    const vt::Module& m = vt::Modules[mod];
    if (m.level == 0) continue;  // a number no finding is sent with
    findings.metric.push_back(Sample(
        {{"module", std::string(m.name)}, {"level", std::string(vt::LevelName(m.level))}},
        static_cast<double>(s.findings[mod]), MetricType::Gauge));
  }
  MetricFamily interval{"vantorel_check_interval_seconds",
                        "The check's interval setting in seconds; 0 when it is switched off.",
                        MetricType::Gauge,
                        {}};
  MetricFamily lastRun{"vantorel_check_last_run_timestamp_seconds",
                       "Wall-clock time at which the check's last completed pass ended.",
                       MetricType::Gauge,
                       {}};
  MetricFamily duration{"vantorel_check_duration_seconds",
                        "How long the check's last completed pass took.", MetricType::Gauge, {}};
  MetricFamily failures{"vantorel_command_failures_total",
                        "Host commands of the check that failed or timed out since the start.",
                        MetricType::Counter,
                        {}};
  for (const CheckSample& c : s.checks) {
    std::vector<ClientMetric::Label> label = {{"check", c.name}};
    interval.metric.push_back(Sample(label, static_cast<double>(c.interval), MetricType::Gauge));
    // lastEnd 0 means no completed pass, and both series are left out. Nanoseconds become seconds:
    // 1.5e9 gives 1.5.
    if (c.lastEnd != 0) {
      lastRun.metric.push_back(Sample(label, static_cast<double>(c.lastEnd) / 1e9, MetricType::Gauge));
      duration.metric.push_back(
          Sample(label, static_cast<double>(c.duration) / 1e9, MetricType::Gauge));
    }
    failures.metric.push_back(
        Sample(label, static_cast<double>(c.commandFailures), MetricType::Counter));
  }
  MetricFamily drops{"vantorel_kernel_drops_total",
                     "Packets the kernel dropped in the daemon's network namespace since the start, by drop reason.",
                     MetricType::Counter,
                     {}};
  for (const trace::DropCount& d : s.kernelDrops) {
    drops.metric.push_back(Sample({{"reason", d.reason}}, static_cast<double>(d.count), MetricType::Counter));
  }
  MetricFamily build{"vantorel_build_info", "The version of the running vantoreld.",
                     MetricType::Gauge, {}};
  build.metric.push_back(Sample({{"version", s.version}}, 1, MetricType::Gauge));

  // The fixed families are always present, even with no samples; kernel drops and path families
  // follow only when they have samples.
  std::vector<MetricFamily> families = {std::move(findings), std::move(interval), std::move(lastRun),
                                        std::move(duration), std::move(failures),
                                        std::move(build)};
  if (!drops.metric.empty()) families.push_back(std::move(drops));
  AddPathFamilies(s.paths, families);
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

support::Status CheckTextfilePath(const std::string& path) {
  if (path.empty() || path[0] != '/') {
    return support::Fail("textfile " + Quoted(path) + " is not an absolute path");
  }
  std::string base = BaseOf(path);
  // The length test asks for a name before the suffix: ".prom" (5 characters) is refused, "a.prom"
  // is accepted.
  if (base.size() <= 5 || !base.ends_with(".prom")) {
    return support::Fail("textfile " + Quoted(path) +
                         " does not name a file ending in .prom, which node_exporter reads");
  }
  // The write walks the path one name at a time and would have to follow
  // ".." up; a plain path says the same.
  if (path.find("/./") != std::string::npos || path.find("/../") != std::string::npos ||
      path.ends_with("/.") || path.ends_with("/..")) {
    return support::Fail("textfile " + Quoted(path) + " has a . or .. component");
  }
  // A path that does not exist passes here.
  if (IsDirectory(path)) return support::Fail("textfile " + Quoted(path) + " is a directory");
  return {};
}

// thread_ is the last member declared, so write_, the mutex, the condition variable and the flags
// exist before run starts.
Coalescer::Coalescer(std::function<void()> write)
    : write_(std::move(write)), thread_([this] { run(); }) {}

// The flag is set under the lock, then waiters are woken. join waits for a write under way; run
// returns without doing a pending one.
Coalescer::~Coalescer() {
  {
    support::MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

// Notifies that arrive before the thread clears pending_ merge into one write.
void Coalescer::Notify() {
  {
    support::MutexLock lock(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

void Coalescer::run() {
  std::optional<support::SteadyPoint> lastWrite;
  support::Clock& clock = support::GetClock();
  for (;;) {
    {
      support::MutexLock lock(mu_);
      while (!pending_ && !stop_) mu_.Wait(cv_);
      if (stop_) return;
    }
    support::SteadyPoint now = clock.SteadyNow();
    // With no earlier write, the write comes 200 ms after the Notify. If the last one started 300
    // ms ago, lastWrite plus 1 s is 700 ms ahead, so the thread sleeps 700 ms.
    support::SteadyPoint due = now + kSettle;
    if (lastWrite && *lastWrite + kMinGap > due) due = *lastWrite + kMinGap;
    clock.SleepFor(due - now);
    {
      support::MutexLock lock(mu_);
      // A stop during the sleep drops the pending write.
      if (stop_) return;
      // Cleared before the write: a Notify from here on is for a state this
      // write may not have seen, and gets a write of its own.
      pending_ = false;
    }
    // Taken before write_ runs, so the gap is measured from the start of a write.
    lastWrite = clock.SteadyNow();
    write_();
  }
}

// Only kFollow and kTrust are reworded; every other step passes the replace's message through.
std::string TextfileFailureText(const support::ReplaceError& failure, const std::string& path) {
  switch (failure.step) {
    case support::ReplaceStep::kFollow:
      return "textfile directory " + Quoted(DirectoryOf(path)) + ": " + Quoted(failure.link) +
             " is a symbolic link, which the export does not follow; nothing is written";
    case support::ReplaceStep::kTrust:
      return "textfile " + failure.error.message;
    default:
      return failure.error.message;
  }
}

namespace {

struct Export {
  std::string path;
  // Used on the coalescer's thread only:
  bool swept = false;  // what an earlier daemon left is removed
  // The failure under way, by step and errno; nothing while writes work.
  std::optional<std::pair<support::ReplaceStep, int>> failing;
  std::unique_ptr<Coalescer> coalescer;
};

// Made once by StartTextfileExport before any thread that notifies exists;
// never destroyed, as the passes may notify until the process ends.
Export* daemonExport = nullptr;

// Runs only on the coalescer's thread, so swept and failing are read and written without a lock.
void WriteDaemonTextfile(Export& e) {
  auto dir = support::OpenTrustedDirectory(DirectoryOf(e.path));
  support::ReplaceResult<void> written;
  if (!dir) {
    // A directory that does not exist (no node_exporter on the host, or a
    // setting spelt wrong) is a failure like the others: one line while it
    // lasts. Its appearing later starts the export.
    written = std::unexpected(std::move(dir.error()));
  } else {
    if (!e.swept) {
      // Leftovers are removed once per export, after the directory first opens; while it is
      // missing, the removal waits.
      support::RemoveReplaceLeftovers(dir->get(), BaseOf(e.path));
      e.swept = true;
    }
    MetricsSnapshot snapshot = CollectMetrics(check::Registry(), check::kCheckNames);
    if (const watch::Watcher* w = watch::DaemonWatcher()) AddPaths(snapshot, w->Samples());
    written = support::ReplaceFileIn(dir->get(), e.path, RenderMetrics(snapshot));
  }
  // A directory that stays read-only or full fails every write the same
  // way: one line for it, not one a second.
  if (!written) {
    auto key = std::make_pair(written.error().step, written.error().error.errnum);
    // The key is the step and the errno; a repeat of the last failure logs nothing.
    if (e.failing != key) {
      e.failing = key;
      support::Errorf("textfile export: %s", TextfileFailureText(written.error(), e.path));
    }
    return;
  }
  // The first success after failures logs one line and forgets the failure.
  if (e.failing) {
    e.failing.reset();
    support::Warnln("textfile export: " + Quoted(e.path) + " is written again");
  }
}

}  // namespace

void StartTextfileExport(const std::string& path) {
  // An empty path or a second call does nothing.
  if (path.empty() || daemonExport != nullptr) return;
  if (auto ok = CheckTextfilePath(path); !ok) {
    support::Errorf("%s; the metrics export is off", ok.error());
    return;
  }
  auto* e = new Export{path, false, std::nullopt, nullptr};
  // The raw pointer stays valid, as the Export is never freed.
  e->coalescer = std::make_unique<Coalescer>([e] { WriteDaemonTextfile(*e); });
  // Published after the coalescer exists, so a notification that sees the pointer finds a complete
  // export.
  daemonExport = e;
  check::SetPassObserver(NotifyTextfileExport);
  // A first file at once, also where every check is switched off and no
  // pass would ever ask for one.
  e->coalescer->Notify();
}

void NotifyTextfileExport() {
  // Before the start, or when the export is off, a notification is ignored.
  if (daemonExport != nullptr) daemonExport->coalescer->Notify();
}

}  // namespace metrics
