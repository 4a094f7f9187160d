#include "server/metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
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
#include "support/format.h"
#include "support/logger.h"
#include "support/quote.h"

#ifndef VANTORELD_VERSION
#define VANTORELD_VERSION "unknown"
#endif

namespace server {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// The textfile setting comes from a file an operator edits: it reaches the
// self log quoted and cut.
constexpr size_t kQuotedPath = 256;

std::string Quoted(std::string_view path) { return support::QuoteOutside(path, kQuotedPath); }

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

std::string BaseOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::unexpected<TextfileFailure> Failure(std::string step, int err, std::string message) {
  return std::unexpected(TextfileFailure{std::move(step), err, std::move(message)});
}

std::unexpected<TextfileFailure> SystemFailure(std::string step, int err, std::string_view what) {
  return Failure(std::move(step), err, support::ErrnoError(what, err).message);
}

// dir (absolute, no "." or ".." component) opened with O_PATH, walked from
// "/" without following a link, and held to WriteTextfile's rule.
std::expected<support::Fd, TextfileFailure> OpenTextfileDirectory(const std::string& dir) {
  support::Fd fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return SystemFailure("open", errno, "open /");
  std::string walked;
  for (size_t at = 1; at < dir.size();) {
    size_t end = std::min(dir.find('/', at), dir.size());
    std::string name = dir.substr(at, end - at);
    at = end + 1;
    if (name.empty()) continue;  // "//"
    walked += "/" + name;
    // O_PATH with O_NOFOLLOW would open a link itself; O_DIRECTORY makes
    // that fail instead.
    support::Fd next(::openat(fd.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      int err = errno;
      struct stat st;
      if ((err == ENOTDIR || err == ELOOP) &&
          ::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return Failure("follow", 0,
                       "textfile directory " + Quoted(dir) + ": " + Quoted(walked) +
                           " is a symbolic link, which the export does not follow; nothing is written");
      }
      return SystemFailure("open", err, "open " + Quoted(walked));
    }
    fd = std::move(next);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return SystemFailure("open", errno, "stat " + Quoted(dir));
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // Whoever else may write there could swap or pre-empt what root writes.
    return Failure("trust", 0,
                   support::Format("textfile directory %s (owner %d, mode %04o) may be written to "
                                   "by someone other than root; nothing is written there",
                                   Quoted(dir), static_cast<int64_t>(st.st_uid),
                                   static_cast<int64_t>(st.st_mode & 07777)));
  }
  return fd;
}

// What a write of "NAME" is first called: ".NAME." and six letters or
// digits, hidden and without the suffix the collector picks files by.
constexpr size_t kTemporarySuffix = 6;

std::string TemporaryPrefix(const std::string& base) { return "." + base + "."; }

bool IsTemporaryOf(std::string_view name, const std::string& base) {
  std::string prefix = TemporaryPrefix(base);
  if (name.size() != prefix.size() + kTemporarySuffix || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size())) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

std::string TemporaryName(const std::string& base) {
  static constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[kTemporarySuffix];
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    // Only a name that is taken costs anything (one more try), so the time
    // will do.
    uint64_t t = static_cast<uint64_t>(
        support::GetClock().SteadyNow().time_since_epoch().count());
    for (unsigned char& r : random) r = static_cast<unsigned char>(t >>= 5);
  }
  std::string name = TemporaryPrefix(base);
  for (unsigned char r : random) name += kLetters[r % kLetters.size()];
  return name;
}

std::expected<void, TextfileFailure> WriteInto(int dir, const std::string& path,
                                               const std::string& text) {
  const std::string base = BaseOf(path);
  // For the self log: the same text for every try, so one failure reads the
  // same each time.
  const std::string shown = Quoted(DirectoryOf(path) + "/" + TemporaryPrefix(base) + "XXXXXX");
  std::string temp;
  support::Fd fd;
  for (int tries = 0; tries < 100 && !fd.valid(); tries++) {
    temp = TemporaryName(base);
    fd.Reset(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid() && errno != EEXIST) break;
  }
  if (!fd.valid()) return SystemFailure("create", errno, "create " + shown);
  auto fail = [&](const char* step, const std::string& what) {
    int err = errno;
    fd.Reset();
    ::unlinkat(dir, temp.c_str(), 0);
    return SystemFailure(step, err, what);
  };
  // The mode asked for at creation passed through the umask.
  if (::fchmod(fd.get(), 0644) != 0) return fail("chmod", "chmod " + shown);
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", "write " + shown);
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail("fsync", "fsync " + shown);
  // Closed by hand to see its error: a file system may report a failed
  // write only here.
  if (::close(fd.Release()) != 0) return fail("close", "close " + shown);
  if (::renameat(dir, temp.c_str(), dir, base.c_str()) != 0) {
    return fail("rename", "rename " + shown + " to " + Quoted(path));
  }
  return {};
}

size_t RemoveLeftovers(int dir, const std::string& base) {
  // O_PATH descriptors cannot be read: the listing needs one of its own.
  int listFd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return 0;
  DIR* list = ::fdopendir(listFd);
  if (list == nullptr) {
    ::close(listFd);
    return 0;
  }
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(list)) {
    if (IsTemporaryOf(e->d_name, base)) stale.emplace_back(e->d_name);
  }
  ::closedir(list);
  size_t removed = 0;
  for (const std::string& name : stale) {
    if (::unlinkat(dir, name.c_str(), 0) == 0) removed++;
  }
  return removed;
}

}  // namespace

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

  std::vector<MetricFamily> families = {std::move(findings), std::move(interval), std::move(lastRun),
                                        std::move(duration), std::move(failures),
                                        std::move(build)};
  if (!drops.metric.empty()) families.push_back(std::move(drops));
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

support::Status CheckTextfilePath(const std::string& path) {
  if (path.empty() || path[0] != '/') {
    return support::Fail("textfile " + Quoted(path) + " is not an absolute path");
  }
  std::string base = BaseOf(path);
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
  if (IsDirectory(path)) return support::Fail("textfile " + Quoted(path) + " is a directory");
  return {};
}

std::expected<void, TextfileFailure> WriteTextfile(const std::string& path, const std::string& text) {
  auto dir = OpenTextfileDirectory(DirectoryOf(path));
  if (!dir) return std::unexpected(std::move(dir.error()));
  return WriteInto(dir->get(), path, text);
}

size_t RemoveTextfileLeftovers(const std::string& path) {
  auto dir = OpenTextfileDirectory(DirectoryOf(path));
  return dir ? RemoveLeftovers(dir->get(), BaseOf(path)) : 0;
}

Coalescer::Coalescer(std::function<void()> write)
    : write_(std::move(write)), thread_([this] { run(); }) {}

Coalescer::~Coalescer() {
  {
    support::MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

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
    support::SteadyPoint due = now + kSettle;
    if (lastWrite && *lastWrite + kMinGap > due) due = *lastWrite + kMinGap;
    clock.SleepFor(due - now);
    {
      support::MutexLock lock(mu_);
      if (stop_) return;
      // Cleared before the write: a Notify from here on is for a state this
      // write may not have seen, and gets a write of its own.
      pending_ = false;
    }
    lastWrite = clock.SteadyNow();
    write_();
  }
}

namespace {

struct Export {
  std::string path;
  // Used on the coalescer's thread only:
  bool swept = false;  // what an earlier daemon left is removed
  // The failure under way, by step and errno; nothing while writes work.
  std::optional<std::pair<std::string, int>> failing;
  std::unique_ptr<Coalescer> coalescer;
};

// Made once by StartTextfileExport before any thread that notifies exists;
// never destroyed, as the passes may notify until the process ends.
Export* daemonExport = nullptr;

void WriteDaemonTextfile(Export& e) {
  auto dir = OpenTextfileDirectory(DirectoryOf(e.path));
  std::expected<void, TextfileFailure> written;
  if (!dir) {
    // A directory that does not exist (no node_exporter on the host, or a
    // setting spelt wrong) is a failure like the others: one line while it
    // lasts. Its appearing later starts the export.
    written = std::unexpected(std::move(dir.error()));
  } else {
    if (!e.swept) {
      RemoveLeftovers(dir->get(), BaseOf(e.path));
      e.swept = true;
    }
    written = WriteInto(dir->get(), e.path,
                        RenderMetrics(CollectMetrics(check::Registry(), check::kCheckNames)));
  }
  // A directory that stays read-only or full fails every write the same
  // way: one line for it, not one a second.
  if (!written) {
    auto key = std::make_pair(written.error().step, written.error().err);
    if (e.failing != key) {
      e.failing = key;
      support::Errorf("textfile export: %s", written.error().message);
    }
    return;
  }
  if (e.failing) {
    e.failing.reset();
    support::Warnln("textfile export: " + Quoted(e.path) + " is written again");
  }
}

}  // namespace

void StartTextfileExport(const std::string& path) {
  if (path.empty() || daemonExport != nullptr) return;
  if (auto ok = CheckTextfilePath(path); !ok) {
    support::Errorf("%s; the metrics export is off", ok.error());
    return;
  }
  auto* e = new Export{path, false, std::nullopt, nullptr};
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
