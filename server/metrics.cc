#include "server/metrics.h"

#include <fcntl.h>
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
#include "support/fd.h"
#include "support/logger.h"
#include "vt/reply.h"

#ifndef VANTORELD_VERSION
#define VANTORELD_VERSION "unknown"
#endif

namespace server {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// A stream that only counts what a Reply lets through, by module.
class CountingStream final : public vt::rpcStream {
 public:
  explicit CountingStream(std::array<uint64_t, vt::ModCount>& counts) : counts_(counts) {}
  bool Send(const vt::Response& msg) override {
    if (msg.mod < vt::ModCount) counts_[msg.mod]++;
    return true;
  }

 private:
  std::array<uint64_t, vt::ModCount>& counts_;
};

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

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

MetricsSnapshot CollectMetrics(std::span<check::Handler* const> handlers,
                               std::span<const std::string_view> names) {
  MetricsSnapshot s;
  s.version = VANTORELD_VERSION;
  s.kernelDrops = trace::DaemonDropCounts();
  CountingStream stream(s.findings);
  vt::Reply reply{0, vt::LevelError | vt::LevelWarning | vt::LevelInfo, &stream};
  for (size_t i = 0; i < handlers.size(); i++) {
    check::Handler& h = *handlers[i];
    check::RunCheck(h, reply);
    // Read after the Check, so its own failed commands are in the count.
    s.checks.push_back(CheckSample{
        .name = std::string(i < names.size() ? names[i] : std::string_view("unknown")),
        .lastEnd = h.Stats().lastEnd.load(),
        .duration = h.Stats().duration.load(),
        .commandFailures = h.Stats().commandFailures.load(),
    });
  }
  return s;
}

std::string RenderMetrics(const MetricsSnapshot& s) {
  MetricFamily findings{"vantorel_findings",
                        "Findings of each module that a Check with all levels would report now.",
                        MetricType::Gauge,
                        {}};
  for (vt::ModType mod = 1; mod < vt::ModCount; mod++) {
    const vt::Module& m = vt::Modules[mod];
    findings.metric.push_back(Sample(
        {{"module", std::string(m.name)}, {"level", std::string(vt::LevelName(m.level))}},
        static_cast<double>(s.findings[mod]), MetricType::Gauge));
  }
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

  std::vector<MetricFamily> families = {std::move(findings), std::move(lastRun),
                                        std::move(duration), std::move(failures),
                                        std::move(build)};
  if (!drops.metric.empty()) families.push_back(std::move(drops));
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

support::Status CheckTextfilePath(const std::string& path) {
  if (path.empty() || path[0] != '/') {
    return support::Fail("textfile " + path + " is not an absolute path");
  }
  std::string base = path.substr(path.rfind('/') + 1);
  if (base.size() <= 5 || !base.ends_with(".prom")) {
    return support::Fail("textfile " + path +
                         " does not name a file ending in .prom, which node_exporter reads");
  }
  if (IsDirectory(path)) return support::Fail("textfile " + path + " is a directory");
  return {};
}

support::Status WriteTextfile(const std::string& path, const std::string& text) {
  // "vantorel.prom" is written as ".vantorel.prom.XXXXXX": hidden, and
  // without the suffix the collector picks files by.
  size_t slash = path.rfind('/');
  std::string temp = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".XXXXXX";
  support::Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(support::ErrnoError("create " + temp, errno));
  auto fail = [&](const std::string& what) {
    auto err = support::ErrnoError(what, errno);
    fd.Reset();
    ::unlink(temp.c_str());
    return std::unexpected(err);
  };
  if (::fchmod(fd.get(), 0644) != 0) return fail("chmod " + temp);
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write " + temp);
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail("fsync " + temp);
  // Closed by hand to see its error: a file system may report a failed
  // write only here.
  if (::close(fd.Release()) != 0) return fail("close " + temp);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("rename " + temp + " to " + path);
  return {};
}

Coalescer::Coalescer(std::function<void()> write)
    : write_(std::move(write)), thread_([this] { run(); }) {}

Coalescer::~Coalescer() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Coalescer::Notify() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

void Coalescer::run() {
  std::optional<support::SteadyPoint> lastWrite;
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return pending_ || stop_; });
    if (stop_) return;
    lock.unlock();
    support::Clock& clock = support::GetClock();
    support::SteadyPoint now = clock.SteadyNow();
    support::SteadyPoint due = now + kSettle;
    if (lastWrite && *lastWrite + kMinGap > due) due = *lastWrite + kMinGap;
    clock.SleepFor(due - now);
    lock.lock();
    if (stop_) return;
    // Cleared before the write: a Notify from here on is for a state this
    // write may not have seen, and gets a write of its own.
    pending_ = false;
    lock.unlock();
    lastWrite = clock.SteadyNow();
    write_();
    lock.lock();
  }
}

namespace {

struct Export {
  std::string path;
  std::string dir;
  std::string lastFailure;  // used on the coalescer's thread only
  std::unique_ptr<Coalescer> coalescer;
};

// Made once by StartTextfileExport before any thread that notifies exists;
// never destroyed, as the passes may notify until the process ends.
Export* daemonExport = nullptr;

void WriteDaemonTextfile(Export& e) {
  // A host without node_exporter has no such directory; its appearing
  // later (the package installed) starts the export without a restart.
  if (!IsDirectory(e.dir)) return;
  std::string text = RenderMetrics(CollectMetrics(check::Registry(), check::kCheckNames));
  if (auto written = WriteTextfile(e.path, text); !written) {
    if (written.error().message != e.lastFailure) {
      e.lastFailure = written.error().message;
      support::Errorf("textfile export: %s", written.error());
    }
    return;
  }
  e.lastFailure.clear();
}

}  // namespace

void StartTextfileExport(const std::string& path) {
  if (path.empty() || daemonExport != nullptr) return;
  if (auto ok = CheckTextfilePath(path); !ok) {
    support::Errorf("%s; the metrics export is off", ok.error());
    return;
  }
  auto* e = new Export{path, DirectoryOf(path), "", nullptr};
  e->coalescer = std::make_unique<Coalescer>([e] { WriteDaemonTextfile(*e); });
  daemonExport = e;
  check::SetPassObserver(NotifyTextfileExport);
  // A first file at once, also where every check is switched off and no
  // pass would ever ask for one.
  e->coalescer->Notify();
}

void NotifyTextfileExport() {
  if (daemonExport != nullptr) daemonExport->coalescer->Notify();
}

}  // namespace server
